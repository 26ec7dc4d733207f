/*
 * Swaps the tunnel ioctl for a recorder, runs ip tunnel commands against it and compares the
 * recorded requests, the printed text or the error text with what is expected. Each command runs
 * in a child that tunnel() starts, and the check runs inside that same child after the command
 * returns, because the recorded calls exist only there. Tests that need a particular answer from a
 * get set current or get_error first, inside an outer child whose memory the inner one inherits.
 * The parent then judges by exit status and error text.
 */
#include "capture.h"
#include "child.h"
#include "framework/applet.h"
#include "net/ip.h"
#include "net/iptunnel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One call as it arrived at the seam. The block is copied before the recorder answers, so for a
// get it holds what was asked and not the reply.
struct tunnel_call {
    unsigned long request;
    // The device the request was addressed to. For an add this is a base device such as gre0,
    // while the new tunnel's own name is in p.name.
    std::string name;
    tunnel_parameters p;
};
std::vector<tunnel_call> calls;
tunnel_parameters current;  // what a get answers
// Nonzero makes a get fail with this errno; zero lets it answer with current. Other requests
// ignore it.
int get_error;

// Behaves like the ioctl it replaces: 0 on success, -1 with errno set on failure. The call is
// stored first, so a failing get is recorded too.
int recorder(unsigned long request, const char *name, tunnel_parameters *p)
{
    calls.push_back({request, name, *p});
    if (request == tunnel_get_request) {
        if (get_error) {
            errno = get_error;
            return -1;
        }
        *p = current;
    }
    return 0;
}

// Runs ip tunnel WORDS in a child with the recorder behind the seam; the body checks the calls.
outcome tunnel(std::vector<std::string> words, const std::function<void()> &check)
{
    return run_in_child([&] {
        current_applet = "ip";
        // A directory that isn't there keeps the host's own tables out of the result; Printer
        // expects a plain 0x10 for the tos.
        iproute2_dir = "/nonexistent-kv-dir";
        tunnel_ioctl = recorder;
        // The pointers lead into the strings of words, which stay alive for the whole call. The
        // vector begins with the subcommand, without "ip" or "tunnel" before it, and ends with a
        // null pointer.
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = ip_do_tunnel(argv.data());
        // Printer reads descriptor 1, and text still in the stdio buffer would not have got there
        // yet.
        fflush(stdout);
        EXPECT_EQ(rc, 0);
        check();
    });
}

// The result is in network byte order, so it compares directly with the address and key fields
// without htonl.
uint32_t ip4(const char *text)
{
    return inet_addr(text);
}

// The common starting record for the change and print tests: a GRE tunnel with the same key in
// both directions. Each test alters only the fields it is about.
tunnel_parameters gre_tunnel()
{
    // Zeroing the record gives the fields not set below a known value, which the memcmp of whole
    // records in the change test relies on.
    tunnel_parameters p {};
    strcpy(p.name, "tun0");
    p.iph.version = 4;
    // Five 32-bit words, the 20 bytes of an IPv4 header without options.
    p.iph.ihl = 5;
    p.iph.protocol = IPPROTO_GRE;
    p.iph.frag_off = htons(tunnel_df);
    p.iph.daddr = ip4("10.0.0.1");
    p.iph.saddr = ip4("10.0.0.2");
    p.iph.ttl = 64;
    p.iph.tos = 0x10;
    // Equal flags and equal keys on both sides make the printer show a single "key" instead of
    // "ikey" and "okey".
    p.i_flags = p.o_flags = htons(tunnel_key);
    p.i_key = p.o_key = htonl(7);
    return p;
}

}  // namespace

// An add is a single request with no get before it, sent to the base device of the mode.
TEST(Iptunnel, AddGoesToTheBaseDevice)
{
    outcome o = tunnel({"add", "tun0", "mode", "gre", "remote", "10.0.0.1", "local", "10.0.0.2", "ttl", "64"}, [] {
        ASSERT_EQ(calls.size(), 1u);
        const tunnel_call &c = calls[0];
        EXPECT_EQ(c.request, tunnel_add_request);
        EXPECT_EQ(c.name, "gre0");
        EXPECT_STREQ(c.p.name, "tun0");
        EXPECT_EQ(c.p.iph.protocol, IPPROTO_GRE);
        EXPECT_EQ(c.p.iph.ttl, 64);
        EXPECT_EQ(c.p.iph.version, 4);
        EXPECT_EQ(c.p.iph.ihl, 5);
        // Nothing on the command line asked for this bit: path MTU discovery is on unless
        // nopmtudisc is given.
        EXPECT_EQ(c.p.iph.frag_off, htons(tunnel_df));
        EXPECT_EQ(c.p.iph.daddr, ip4("10.0.0.1"));
        EXPECT_EQ(c.p.iph.saddr, ip4("10.0.0.2"));
        // One comparison covers both directions: if either side had a key, sequence or checksum
        // bit, the OR would not be zero.
        EXPECT_EQ(c.p.i_flags | c.p.o_flags, 0);
    });
    EXPECT_EQ(o.status, 0) << o.err;
}

// The words are appended to "add name kvt mode gre/ip", and check receives the parameter block of
// the add that results.
struct block_case {
    std::vector<std::string> words;
    std::function<void(const tunnel_parameters &)> check;
};

// Goes through the options one group at a time and looks at the block they produce. The fixed
// words in front also cover the "name" keyword and the "gre/ip" spelling of the mode.
TEST(Iptunnel, ParsedBlocks)
{
    // The flags are swapped to network order once here. ORing swapped values gives the same bits
    // as swapping the OR, so seq | csum can be compared with the fields as it stands.
    const uint16_t key = htons(tunnel_key), seq = htons(tunnel_seq), csum = htons(tunnel_csum);
    std::vector<block_case> cases = {
        {{"key", "5"}, [&](const tunnel_parameters &p) {
             // A plain number is the key's value, so 5 is the same key as 0.0.0.5.
             EXPECT_EQ(p.i_key, htonl(5));
             EXPECT_EQ(p.o_key, htonl(5));
             EXPECT_EQ(p.i_flags, key);
             EXPECT_EQ(p.o_flags, key);
         }},
        {{"ikey", "1.2.3.4", "okey", "0x10"}, [&](const tunnel_parameters &p) {
             // A dotted key is taken byte for byte like an address, whereas 0x10 is read as the
             // number 16.
             EXPECT_EQ(p.i_key, ip4("1.2.3.4"));
             EXPECT_EQ(p.o_key, htonl(16));
             EXPECT_EQ(p.i_flags, key);
             EXPECT_EQ(p.o_flags, key);
         }},
        {{"seq", "icsum"}, [&](const tunnel_parameters &p) {
             // "seq" sets both directions and "icsum" only the input, so the input has two bits
             // and the output one.
             EXPECT_EQ(p.i_flags, seq | csum);
             EXPECT_EQ(p.o_flags, seq);
         }},
        {{"iseq", "ocsum", "csum"}, [&](const tunnel_parameters &p) {
             // "ocsum" followed by "csum" asks for the output bit twice; bits are added, so the
             // repeat changes nothing.
             EXPECT_EQ(p.i_flags, seq | csum);
             EXPECT_EQ(p.o_flags, csum);
         }},
        {{"oseq"}, [&](const tunnel_parameters &p) {
             EXPECT_EQ(p.i_flags, 0);
             EXPECT_EQ(p.o_flags, seq);
         }},
        {{"nopmtudisc"}, [](const tunnel_parameters &p) { EXPECT_EQ(p.iph.frag_off, 0); }},
        {{"nopmtudisc", "pmtudisc", "ttl", "9"}, [](const tunnel_parameters &p) {
             // The later word wins. With the bit set again a nonzero ttl is accepted, while
             // BadInput shows it refused together with nopmtudisc.
             EXPECT_EQ(p.iph.frag_off, htons(tunnel_df));
             EXPECT_EQ(p.iph.ttl, 9);
         }},
        {{"ttl", "inherit", "tos", "inherit"}, [](const tunnel_parameters &p) {
             // "inherit" is stored differently in the two fields: 0 for the ttl and 1 for the tos.
             EXPECT_EQ(p.iph.ttl, 0);
             EXPECT_EQ(p.iph.tos, 1);
         }},
        {{"dsfield", "1c"}, [](const tunnel_parameters &p) { EXPECT_EQ(p.iph.tos, 0x1c); }},
        {{"remote", "any", "local", "10.9.9.9"}, [](const tunnel_parameters &p) {
             EXPECT_EQ(p.iph.daddr, 0u);
             EXPECT_EQ(p.iph.saddr, ip4("10.9.9.9"));
         }},
        {{"dev", "lo"}, [](const tunnel_parameters &p) {
             EXPECT_EQ(p.link, static_cast<int>(if_nametoindex("lo")));
         }},
        // A multicast destination keys the tunnel by it, unless keys are given.
        {{"remote", "239.1.1.1", "local", "10.0.0.2"}, [&](const tunnel_parameters &p) {
             EXPECT_EQ(p.i_key, ip4("239.1.1.1"));
             EXPECT_EQ(p.o_key, ip4("239.1.1.1"));
             EXPECT_EQ(p.i_flags, key);
             EXPECT_EQ(p.o_flags, key);
         }},
        {{"remote", "239.1.1.1", "local", "10.0.0.2", "ikey", "3"}, [&](const tunnel_parameters &p) {
             // Only the direction without a key of its own takes the group address: the input
             // keeps 3 and the output gets 239.1.1.1.
             EXPECT_EQ(p.i_key, htonl(3));
             EXPECT_EQ(p.o_key, ip4("239.1.1.1"));
         }},
    };
    for (block_case &c : cases) {
        std::vector<std::string> words = {"add", "name", "kvt", "mode", "gre/ip"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        outcome o = tunnel(words, [&] {
            // Must be an ASSERT, since calls[0] below needs an element to exist.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "gre0");
            EXPECT_STREQ(calls[0].p.name, "kvt");
            c.check(calls[0].p);
        });
        EXPECT_EQ(o.status, 0) << c.words[0] << ": " << o.err;
    }
}

// The mode word picks the base device and the protocol; without it the beginning of the name
// decides, so gre7 means GRE and ipip7 means IPIP. A delete goes to the tunnel itself when it is
// named, to the base device when only a mode is given, and to an empty name when neither is.
TEST(Iptunnel, ModesAndNames)
{
    struct mode_case {
        std::vector<std::string> words;
        const char *base;
        int protocol;
    } cases[] = {
        {{"add", "x1", "mode", "ipip"}, "tunl0", IPPROTO_IPIP},
        {{"add", "x1", "mode", "ip/ip"}, "tunl0", IPPROTO_IPIP},
        {{"add", "x1", "mode", "sit"}, "sit0", IPPROTO_IPV6},
        {{"add", "x1", "mode", "ipv6/ip"}, "sit0", IPPROTO_IPV6},
        {{"add", "gre7"}, "gre0", IPPROTO_GRE},
        {{"add", "ipip7"}, "tunl0", IPPROTO_IPIP},
        {{"add", "sit7", "mode", "sit"}, "sit0", IPPROTO_IPV6},
        {{"delete", "x1"}, "x1", 0},
        {{"delete", "mode", "gre"}, "gre0", IPPROTO_GRE},
        {{"del"}, "", 0},
    };
    for (mode_case &c : cases) {
        outcome o = tunnel(c.words, [&] {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, c.base);
            EXPECT_EQ(calls[0].p.iph.protocol, c.protocol);
            // "del" and "delete" must both end in the same request.
            EXPECT_EQ(calls[0].request, c.words[0] == "add" ? tunnel_add_request : tunnel_delete_request);
        });
        EXPECT_EQ(o.status, 0) << c.words[1] << o.err;
    }
}

// A change first gets the tunnel's record and then sends it back with only the named fields
// altered. The outer child keeps current and get_error from reaching later tests.
TEST(Iptunnel, ChangeStartsFromTheCurrentValues)
{
    outcome o = run_in_child([] {
        current = gre_tunnel();
        outcome inner = tunnel({"change", "tun0", "ttl", "32"}, [] {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].request, tunnel_get_request);
            EXPECT_EQ(calls[0].name, "tun0");
            EXPECT_EQ(calls[1].request, tunnel_change_request);
            EXPECT_EQ(calls[1].name, "tun0");
            // Every byte but the ttl has to come back as the get delivered it, including the
            // addresses, flags and keys that the command line didn't mention.
            tunnel_parameters expected = gre_tunnel();
            expected.iph.ttl = 32;
            EXPECT_EQ(memcmp(&calls[1].p, &expected, sizeof(expected)), 0);
        });
        EXPECT_EQ(inner.status, 0) << inner.err;
        // Set in the outer child, so the next inner child starts with it and its get fails.
        get_error = ENODEV;
        inner = tunnel({"change", "tun0", "ttl", "32"}, [] {});
        EXPECT_EQ(inner.status, 1);
        EXPECT_EQ(inner.err, "ip: SIOCGETTUNNEL: No such device\n");
    });
    EXPECT_EQ(o.status, 0) << o.err;
}

// Each case alters the common GRE record and names the full text that show prints for it, trailing
// blanks included.
TEST(Iptunnel, Printer)
{
    struct print_case {
        std::function<void(tunnel_parameters &)> change;
        const char *expected;
    } cases[] = {
        {[](tunnel_parameters &) {}, "tun0: gre/ip  remote 10.0.0.1  local 10.0.0.2  ttl 64  tos 0x10  key 0.0.0.7\n"},
        {[](tunnel_parameters &p) {
             // Here 0 stands for "any" in the address and "inherit" in the ttl, a tos of 1 is
             // "inherit", and a cleared frag_off prints nopmtudisc. The keys now differ, 7 against
             // 8, so each is printed by itself.
             p.iph.daddr = 0;
             p.iph.ttl = 0;
             p.iph.tos = 1;
             p.iph.frag_off = 0;
             p.o_key = htonl(8);
         },
         "tun0: gre/ip  remote any  local 10.0.0.2  ttl inherit  tos inherit nopmtudisc ikey 0.0.0.7  okey 0.0.0.8 \n"},
        {[](tunnel_parameters &p) {
             // The low bit means inherit and the rest is still shown: 0x11 prints as inherit/0x10.
             p.iph.tos = 0x11;
             // These assignments drop the key bit, so the keys still stored in the record must not
             // be printed.
             p.i_flags = htons(tunnel_seq | tunnel_csum);
             p.o_flags = htons(tunnel_seq | tunnel_csum);
         },
         "tun0: gre/ip  remote 10.0.0.1  local 10.0.0.2  ttl 64  tos inherit/0x10 \n"
         "  Drop packets out of sequence.\n\n  Checksum in received packet is required.\n"
         "  Sequence packets on output.\n  Checksum output packets.\n"},
        {[](tunnel_parameters &p) {
             p.iph.protocol = IPPROTO_IPIP;
             p.iph.tos = 0;
             p.i_flags = p.o_flags = 0;
         },
         "tun0: ip/ip  remote 10.0.0.1  local 10.0.0.2  ttl 64 \n"},
        {[](tunnel_parameters &p) {
             p.iph.protocol = 99;
             p.iph.tos = 0;
             // Only the output keeps its key bit, hence an "okey" and no "ikey".
             p.i_flags = 0;
         },
         "tun0: unknown/ip  remote 10.0.0.1  local 10.0.0.2  ttl 64  okey 0.0.0.7 \n"},
        // A record whose name fills the field without a terminator.
        {[](tunnel_parameters &p) {
             // All 16 bytes are used, so the printer has to stop at the end of the field. strcpy
             // would write a seventeenth byte.
             memcpy(p.name, "abcdefghijklmnop", 16);
             p.iph.tos = 0;
             p.i_flags = p.o_flags = 0;
         },
         "abcdefghijklmnop: gre/ip  remote 10.0.0.1  local 10.0.0.2  ttl 64 \n"},
    };
    for (print_case &c : cases) {
        outcome o = run_in_child([&] {
            current = gre_tunnel();
            c.change(current);
            // Has to be in place before the inner child starts, because that child inherits
            // descriptor 1 from here.
            fd_capture out(1);
            // With a name given, show makes one get to that very device. The mode doesn't filter
            // the reply: the ip/ip and unknown/ip records are printed although gre was asked for.
            outcome inner = tunnel({"show", "tun0", "mode", "gre"}, [] {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].name, "tun0");
            });
            EXPECT_EQ(inner.status, 0) << inner.err;
            EXPECT_EQ(out.finish(), c.expected);
        });
        EXPECT_EQ(o.status, 0) << o.err;
    }
}

// Each command must end its process with status 1 and exactly this text, so rewording a message
// means changing it here too. The limits sit just past the last accepted value: a ttl of 256, or a
// name of 16 characters where a terminated one has room for 15.
TEST(Iptunnel, BadInput)
{
    struct bad_case {
        std::vector<std::string> words;
        const char *err;
    } cases[] = {
        {{"add", "mode", "ipip", "key", "5"}, "ip: keys are not allowed with ipip and sit\n"},
        {{"add", "t", "mode", "sit", "okey", "5"}, "ip: keys are not allowed with ipip and sit\n"},
        {{"add", "tun1", "mode", "gre", "remote", "239.1.1.1"}, "ip: broadcast tunnel requires a source address\n"},
        {{"add", "t", "mode", "gre", "ttl", "64", "nopmtudisc"}, "ip: ttl != 0 and noptmudisc are incompatible\n"},
        {{"add", "t"}, "ip: can't determine tunnel mode (ipip, gre or sit)\n"},
        {{"add", "t", "mode", "vxlan"}, "ip: can't guess tunnel mode\n"},
        {{"add", "t", "mode", "gre", "mode", "sit"}, "ip: you managed to ask for more than one tunnel mode\n"},
        {{"add", "t", "mode", "gre", "ttl", "256"}, "ip: invalid argument '256' to 'TTL must be <=255'\n"},
        {{"add", "t", "mode", "gre", "ttl", "x"}, "ip: invalid argument 'x' to 'TTL'\n"},
        {{"add", "t", "mode", "gre", "tos", "zz"}, "ip: invalid argument 'zz' to 'TOS'\n"},
        {{"add", "t", "mode", "gre", "ikey", "x"}, "ip: invalid argument 'x' to 'ikey'\n"},
        {{"add", "t", "mode", "gre", "key", "1.2.3.x"}, "ip: an IP address is expected rather than \"1.2.3.x\"\n"},
        {{"add", "t", "mode", "gre", "remote", "1.2.3.256"}, "ip: an IP address is expected rather than \"1.2.3.256\"\n"},
        {{"add", "t", "u"}, "ip: either \"name\" is duplicate, or \"u\" is garbage\n"},
        {{"add", "abcdefghijklmnop", "mode", "gre"}, "ip: invalid argument 'abcdefghijklmnop' to 'name'\n"},
        {{"add", "t", "mode", "gre", "dev", "nosuch0"}, "ip: can't find device 'nosuch0'\n"},
        {{"add", "t", "mode"}, "ip: command line is not complete, try option \"help\"\n"},
        {{"bogus"}, "ip: invalid argument 'bogus' to 'ip'\n"},
    };
    for (bad_case &c : cases) {
        // Reached only if the command returns instead of exiting.
        outcome o = tunnel(c.words, [] { ADD_FAILURE() << "went on"; });
        EXPECT_EQ(o.status, 1) << c.err;
        EXPECT_EQ(o.err, c.err);
    }
}
