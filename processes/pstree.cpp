// pstree: the processes as a tree, equal sibling subtrees folded into one.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/numbers.h"
#include "support/options.h"
#include "support/sysinfo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct tree_node;

struct child_ref {
    child_ref *next;
    tree_node *node;
};

struct tree_node {
    char name[16];
    pid_t pid;
    uid_t uid;
    child_ref *children;
    tree_node *parent;
    tree_node *next;  // the list of all nodes
};

struct pstree_state {
    unsigned column;
    unsigned output_width;
    unsigned capacity;
    unsigned *widths;
    bool *more;
    tree_node *nodes;
    bool printed;
    bool show_pids;
};

pstree_state *state()
{
    return static_cast<pstree_state *>(applet_state_ptr);
}

void out_char(char c)
{
    pstree_state *st = state();
    if (c == '\n') {
        putchar('\n');
        st->column = 0;
        return;
    }
    st->column++;
    if (st->column < st->output_width)
        putchar(c);
    else if (st->column == st->output_width)
        putchar('+');
}

// Returns the count of characters given, whether shown or not.
unsigned out_string(const char *text)
{
    unsigned n = 0;
    for (; text[n]; n++)
        out_char(text[n]);
    return n;
}

tree_node *find_node(pid_t pid)
{
    for (tree_node *n = state()->nodes; n; n = n->next)
        if (n->pid == pid)
            return n;
    return nullptr;
}

tree_node *find_or_make_node(pid_t pid)
{
    tree_node *n = find_node(pid);
    if (n)
        return n;
    n = static_cast<tree_node *>(zalloc_or_die(sizeof(tree_node)));
    n->pid = pid;
    strcpy(n->name, "?");
    n->next = state()->nodes;
    state()->nodes = n;
    return n;
}

void add_child(tree_node *parent, tree_node *child)
{
    child_ref **walk = &parent->children;
    for (; *walk; walk = &(*walk)->next) {
        int cmp = strcmp(child->name, (*walk)->node->name);
        if (cmp < 0 || (cmp == 0 && child->uid < (*walk)->node->uid))
            break;
    }
    auto *ref = static_cast<child_ref *>(malloc_or_die(sizeof(child_ref)));
    ref->node = child;
    ref->next = *walk;
    *walk = ref;
    child->parent = parent;
}

bool trees_equal(const tree_node *a, const tree_node *b)
{
    if (strcmp(a->name, b->name) != 0 || (state()->show_pids && a->pid != b->pid))
        return false;
    const child_ref *x = a->children, *y = b->children;
    for (; x && y; x = x->next, y = y->next)
        if (!trees_equal(x->node, y->node))
            return false;
    return !x && !y;
}

void ensure_depth(unsigned level)
{
    pstree_state *st = state();
    if (level < st->capacity)
        return;
    st->capacity = (level / 256 + 1) * 256;
    st->widths = static_cast<unsigned *>(realloc_or_die(st->widths, st->capacity * sizeof(unsigned)));
    st->more = static_cast<bool *>(realloc_or_die(st->more, st->capacity * sizeof(bool)));
}

void print_tree(tree_node *node, unsigned level, unsigned repeat, bool first, bool last,
                unsigned closing)
{
    pstree_state *st = state();
    ensure_depth(level);
    if (!first) {
        for (unsigned lvl = 0; lvl < level; lvl++) {
            for (unsigned i = st->widths[lvl] + 1; i; i--)
                out_char(' ');
            if (lvl == level - 1)
                out_string(last ? "`-" : "|-");
            else
                out_string(st->more[lvl + 1] ? "| " : "  ");
        }
    }
    unsigned written = 0;
    char text[32];
    if (repeat > 1) {
        snprintf(text, sizeof(text), "%u*[", repeat);
        written += out_string(text);
    }
    for (const char *p = node->name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            written += out_string("\\\\");
        } else if (c < 32 || c > 126) {
            snprintf(text, sizeof(text), "\\%03o", c);
            written += out_string(text);
        } else {
            out_char(char(c));
            written++;
        }
    }
    if (st->show_pids) {
        snprintf(text, sizeof(text), "(%d)", int(node->pid));
        written += out_string(text);
    }
    if (!node->children) {
        while (closing--)
            out_char(']');
        out_char('\n');
        return;
    }
    st->more[level] = !last;
    st->widths[level] = written;
    if (st->column >= st->output_width) {
        out_char('\n');
        return;
    }
    bool first_child = true;
    for (child_ref *walk = node->children; walk;) {
        unsigned count = 0;
        child_ref *next = walk->next;
        for (child_ref **scan = &walk->next; *scan;) {
            if (!trees_equal(walk->node, (*scan)->node)) {
                scan = &(*scan)->next;
                continue;
            }
            if (next == *scan)
                next = (*scan)->next;
            count++;
            child_ref *gone = *scan;
            *scan = gone->next;
            free(gone);
        }
        if (first_child)
            out_string(next ? "-+-" : "---");
        print_tree(walk->node, level + 1, count + 1, walk == node->children, !next,
                   closing + (count ? 1 : 0));
        first_child = false;
        walk = next;
    }
}

void print_user_trees(tree_node *node, uid_t uid)
{
    if (node->uid == uid) {
        if (state()->printed)
            out_char('\n');
        print_tree(node, 0, 1, true, true, 0);
        state()->printed = true;
        return;
    }
    for (child_ref *c = node->children; c; c = c->next)
        print_user_trees(c->node, uid);
}

}  // namespace

int applet_pstree(int, char **argv)
{
    applet_state_ptr = zalloc_or_die(sizeof(pstree_state));
    pstree_state *st = state();
    option_rules = "?1";
    st->show_pids = parse_options(argv, "p") & 1;
    const char *operand = argv[optind];
    unsigned columns;
    get_terminal_size(0, &columns, nullptr);
    st->output_width = columns;

    proc_scan_record *sp = nullptr;
    while ((sp = proc_scan_next(sp, scan_pid | scan_ppid | scan_uidgid | scan_comm))) {
        tree_node *node = find_or_make_node(pid_t(sp->pid));
        memcpy(node->name, sp->comm, sizeof(node->name));
        node->uid = sp->uid;
        if (sp->ppid != sp->pid)
            add_child(find_or_make_node(pid_t(sp->ppid)), node);
    }

    pid_t pid = 1;
    if (operand && !(*operand >= '0' && *operand <= '9')) {
        uid_t uid = user_to_uid_or_die(operand);
        tree_node *init = find_node(1);
        if (init)
            print_user_trees(init, uid);
        if (!st->printed)
            fatal_error("no processes found");
        return 0;
    }
    if (operand)
        pid = parse_int_dec(operand);
    tree_node *top = find_node(pid);
    if (top)
        print_tree(top, 0, 1, true, true, 0);
    return 0;
}
