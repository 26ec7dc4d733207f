// What the ip objects share: the common options' settings and each object's command.
#pragma once
#include "net/iplib.h"

extern int ip_preferred_family;  // 0 all, AF_INET, AF_INET6, AF_PACKET (link)
extern bool ip_oneline;
extern char ip_separator;        // '\\' in one-line mode, else '\n'

int ip_do_address(char **argv);
int ip_do_link(char **argv);
int ip_do_route(char **argv);
int ip_do_rule(char **argv);
// Attributes of a request: one that does not fit ends the command, never a request sent
// without it.
void ip_add_attr(struct nlmsghdr *msg, int maxlen, int type, const void *data, int len);
void ip_add_u32(struct nlmsghdr *msg, int maxlen, int type, uint32_t value);
void ip_add_nested_u32(struct rtattr *nest, int maxlen, int type, uint32_t value);

// The command word's index in commands (prefix match; none when there is no word), argv moved
// past it; another word is fatal.
int ip_command_index(char ***argv, const char *commands, int none);
// Sends a request on h and closes it: status 0, or 2 when the kernel refuses.
int ip_request_status(netlink_handle *h, struct nlmsghdr *request);
// The applets named after one object: common options, then that object's command.
[[noreturn]] int ip_run_object(int (*object)(char **), char **argv);

// Deletes queued by a flush: sent as one batch, the refusals read before the next dump.
// "Already gone" answers are ignored; another refusal is reported and makes status 2.
struct flush_batch {
    netlink_handle handle;
    char buf[3584];
    int used;
    int queued;
    int status;     // 0, 1 (send failed) or 2 (refused)
    bool flushed;   // something matched this round
    bool deleted;   // and the kernel took at least one delete
};
void flush_batch_open(flush_batch *b);
// Queues m with the given type as a delete; sends first when it would not fit.
void flush_batch_queue(flush_batch *b, const struct nlmsghdr *m, int type);
void flush_batch_send(flush_batch *b);
// Dumps, queues what matches and sends, until a round matches nothing; closes the batch.
int flush_rounds(netlink_handle *h, flush_batch *b, int family, int dump_type, netlink_callback queue);
