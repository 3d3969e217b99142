// The command line of rawctl: global options, the command table (op, flags, payload of every
// request), the sub-option readers and their usage messages.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config.h"
#include "numparse.h"
#include "sendRawEth.h"

namespace {

// The four masks share 0x02 and differ in one higher bit: 0x08, 0x10, 0x20 or 0x40. set_request
// ORs them into req_flags, so two classes in one run would give a mix such as 0x0a | 0x42 = 0x4a,
// which names neither. The check on have_cmd in apply_command prevents that.
constexpr uint8_t F_VM = ZKMGT_REQ | ZKMGT_VM;       // 0x0a
constexpr uint8_t F_STORE = ZKMGT_REQ | ZKMGT_STORE; // 0x12
constexpr uint8_t F_INFO = ZKMGT_REQ | ZKMGT_INFO;   // 0x22
constexpr uint8_t F_NET = ZKMGT_REQ | ZKMGT_NET;     // 0x42

enum kind {
    K_GLOBAL, // a setting of the run
    K_PLAIN,  // request without payload
    K_ARG,    // request whose payload is the option's argument
    K_IGNARG, // request that takes an argument and sends no payload
    K_SUB,    // request built from sub-options by its handler
};

// Tells apply_global which setting a K_GLOBAL row changes. Rows of the other kinds carry G_NONE.
enum global_id { G_NONE, G_CONFIG, G_CID, G_KEY, G_ZKMAC, G_VIF, G_IFNAME, G_TIMEOUT, G_EOIP, G_HELP };

// Handler of a K_SUB row. It is entered from inside the main getopt loop, so optind already points
// behind the command and optarg still holds the command's own argument, if it takes one. It
// returns RAWCTL_CONTINUE once the request stands, else the status the run ends with.
typedef int (*sub_fn)(int argc, char **argv);

// One row of the command table. The same row feeds the long option list, the short letter lookup,
// the help text and the dispatch in apply_command. The macros above the table fill the fields by
// position, so a new or moved field means changing each macro and the rows written out by hand.
struct cmd_entry {
    const char *lname; // long name, or nullptr for a short-only command
    int sletter;       // short letter, or 0
    int has_arg;
    kind k;
    // Op and flags are read from the row for K_PLAIN, K_ARG and K_IGNARG. K_SUB rows hold zeros
    // here, because their handlers pass both to set_request themselves.
    uint8_t op;
    uint8_t flags;
    sub_fn sub;
    global_id g;
    const char *help;           // help line after the option names
    const struct num_rule *num; // K_ARG: the number the argument must be, or nullptr for text
};

// ---- payload building ----

// Builds the frame buffer: the 80-byte header, the values joined by single blanks, one NUL.
// Without values the frame is the bare header.
int set_request(uint8_t op, uint8_t flags, const std::vector<std::string> &vals)
{
    // Worked example: the values "5" and "hi" have 3 bytes of text, one blank between them and one
    // closing NUL, so the length is 80 + 3 + 1 + 1 = 85 and the payload reads "5 hi".
    size_t len = ZKPKT_HDR_LEN;
    if (!vals.empty()) {
        for (const auto &v : vals)
            len += v.size();
        // n values need n - 1 blanks, and the + 1 is the closing NUL. The sum stands inside the
        // test for an empty list because size() - 1 would wrap around for zero values.
        len += vals.size() - 1 + 1;
    }
    // Releases the frame of an earlier call before its pointer is replaced. The values are
    // std::string copies, so none of them can point into the buffer freed here.
    free(txbuf);
    txbuf = alloc_txbuf(len);
    // Cleared before the allocation is checked, so that a failure does not leave the old length
    // next to a null buffer.
    txlen = 0;
    if (!txbuf) {
        printf("Result:\nfailed\n");
        return RAWCTL_ENOMEM;
    }
    size_t pos = ZKPKT_HDR_LEN;
    for (size_t i = 0; i < vals.size(); i++) {
        // The blank goes in front of every value but the first. The NUL is not written at all:
        // alloc_txbuf returns zeroed memory and the last byte stays untouched. Handlers rely on
        // this when they print txbuf + ZKPKT_HDR_LEN as a string.
        if (i)
            txbuf[pos++] = ' ';
        memcpy(txbuf + pos, vals[i].data(), vals[i].size());
        pos += vals[i].size();
    }
    txlen = len;
    // The run's state changes after the buffer is complete. A failed allocation therefore leaves
    // req_op, req_flags and have_cmd as they were.
    req_op = op;
    req_flags |= flags;
    have_cmd = true;
    return RAWCTL_CONTINUE;
}

int set_request_text(uint8_t op, uint8_t flags, const std::string &text)
{
    // The vector is spelled out so that the text becomes one element. Blanks inside it are sent as
    // they are, which cmd_cpupool uses for a payload it has joined itself.
    return set_request(op, flags, std::vector<std::string>{text});
}

// ---- numbers ----

// What a numeric value of the command line must be. Values are sent as typed, so they are
// checked whole beforehand: a node would read "abc", "-1" or 2^64 as some other number.
struct num_rule {
    const char *what;
    // Has an effect for rules with min of 0 or more. A negative min selects the signed reader in
    // num_ok, which is not given a base.
    int base;      // 10 or 16 (16 also takes a 0x prefix)
    long long min; // below 0: a decimal number with an optional sign
    unsigned long long max;
};

constexpr num_rule N_DOMID{"domain id", 10, 0, 65535};
constexpr num_rule N_MODIDX{"module index", 10, 0, INT32_MAX};
// Differs from N_MODIDX in admitting -1, the value that the VM commands also send when -r is
// missing.
constexpr num_rule N_OPT_MODIDX{"module index", 10, -1, INT32_MAX};
constexpr num_rule N_MB{"size in MB", 10, 0, UINT32_MAX};
constexpr num_rule N_U32{"number", 10, 0, UINT32_MAX};
constexpr num_rule N_POOL{"pool id", 10, -1, INT32_MAX};
constexpr num_rule N_POOL_ID{"pool id", 10, 0, INT32_MAX};
constexpr num_rule N_LEVEL{"value", 10, -1, INT32_MAX};
constexpr num_rule N_NETID{"network id", 10, 0, UINT64_MAX};
constexpr num_rule N_BYTES{"size in bytes", 10, 0, UINT64_MAX};
constexpr num_rule N_HEX16{"hex number", 16, 0, 0xffff};
constexpr num_rule N_HEX32{"hex number", 16, 0, UINT32_MAX};
constexpr num_rule N_HEX64{"hex number", 16, 0, UINT64_MAX};
// The full signed 32-bit range, so the value num_ok hands back can be narrowed to int32_t in
// apply_global without loss.
constexpr num_rule N_CHANNEL{"channel", 10, INT32_MIN, INT32_MAX};
constexpr num_rule N_SECONDS{"number of seconds", 10, 0, INT32_MAX};
constexpr num_rule N_VIF{"vif", 10, 0, 65535};
// Each ping has an entry of the ping table, made before anything is sent.
constexpr num_rule N_PINGS{"ping count", 10, 0, 1000000};

// Checks the whole text against the rule and stores the number through value on success alone, so
// a caller's default survives a refused or missing argument. Signed results come back in two's
// complement: "-1" is stored as 2^64 - 1, and the caller must cast to long long to get -1 again.
bool num_ok(const char *text, const num_rule &r, unsigned long long *value = nullptr)
{
    unsigned long long u;
    if (r.min < 0) {
        long long v;
        // The cast of max is harmless for the signed rules in this table, since their upper bound
        // is INT32_MAX. A signed rule with a bound above INT64_MAX would turn negative here and
        // must not be added.
        if (num_whole_s(text, r.min, (long long)r.max, &v) < 0)
            return false;
        u = (unsigned long long)v;
    } else if (num_whole_u(text, r.base, r.max, &u) < 0 || u < (unsigned long long)r.min) {
        return false;
    }
    if (value)
        *value = u;
    return true;
}

int bad_number(const char *option, const num_rule &r, const char *text)
{
    // Both forms print the bounds in decimal, also for hexadecimal rules: N_HEX16 is shown as 0 to
    // 65535. The result is RAWCTL_EINVAL in either case, so callers can return it directly.
    if (r.min < 0)
        printf("Invalid %s for %s: %s (a decimal number from %lld to %llu)\n", r.what, option, text, r.min, r.max);
    else
        printf("Invalid %s for %s: %s (a %s number from %lld to %llu)\n", r.what, option, text,
               r.base == 16 ? "hexadecimal" : "decimal", r.min, r.max);
    return RAWCTL_EINVAL;
}

// Checks the number of option, when given; RAWCTL_CONTINUE or RAWCTL_EINVAL after a message.
int check_number(const char *option, const char *text, const num_rule &r, unsigned long long *value = nullptr)
{
    return num_ok(text, r, value) ? RAWCTL_CONTINUE : bad_number(option, r, text);
}

// Pairs a sub-option letter with the rule for its value, so that a handler can list its numeric
// options in one call of check_subopts. The rules are namespace constants, so the pointers stay
// valid.
struct num_opt {
    int letter;
    const num_rule *rule;
};

// ---- sub-option reading ----

enum unknown_mode { U_SILENT, U_UNRECOGNIZED, U_MESSAGE };

// Sub-options of one command, indexed by the ASCII code of their letter. The values are pointers
// into the argument vector, not copies. A letter given twice keeps its last value. An option given
// with an empty argument counts as present for has() and get(), and handlers that need text use
// nonempty() instead.
struct subopts {
    const char *v[128] = {};
    // Marks letters that were read, with or without an argument. cmd_nw_create uses it for its
    // switches -a and -m. cmd_ping fills v alone, so seen is not meaningful there.
    bool seen[128] = {};
    const char *get(int c, const char *dflt = nullptr) const { return v[c] ? v[c] : dflt; }
    bool has(int c) const { return v[c] != nullptr; }
};

// Declared ahead because of a circle: the command table names the handlers, the handlers call
// read_subopts, and read_subopts has to look words up in that table.
bool names_command(const char *arg);

// Set when a command's sub-options hold another command; the run is then refused.
const char *stray_command;

// Reads sub-options with short-option rules from where the command left the argument vector:
// to the end of the arguments, or exactly one when once is set. Letters the command does not
// take are reported as mode says and reading goes on.
void read_subopts(int argc, char **argv, const char *letters, subopts &s, bool once, unknown_mode mode,
                  const char *message = nullptr)
{
    // The leading colon makes getopt return ':' for a missing argument and '?' for an unknown
    // letter, and keeps it from printing messages of its own.
    std::string optstring = std::string(":") + letters;
    int c;
    // Goes on with the global optind that the main loop left. Without once the loop consumes the
    // rest of the command line, which is why global options must stand before such a command. With
    // once a single option is taken and the main loop reads on after it, so "--zkcons-read -d 3 -t
    // 5" still sets the time-out.
    while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
        // A long option read with short-option rules shows as the letter '-' of its element.
        if (c == '?' && optopt == '-' && optind < argc && names_command(argv[optind]) && !stray_command)
            stray_command = argv[optind];
        // Reported but not fatal. The handler decides afterwards from the values it did get
        // whether the command can be built.
        if (c == '?' || c == ':') {
            if (mode == U_UNRECOGNIZED)
                printf("Unrecognized option -%c\n", optopt);
            else if (mode == U_MESSAGE)
                printf("%s\n", message);
        } else if (c > 0 && c < 128) {
            // A switch has no optarg, so it is stored as an empty string. That keeps a null
            // pointer in v reserved for options that were not given.
            s.v[c] = optarg ? optarg : "";
            s.seen[c] = true;
        }
        if (once)
            break;
    }
}

// Checks the given sub-options of opts (with skip_empty, an empty value counts as absent).
int check_subopts(const subopts &s, std::initializer_list<num_opt> opts, bool skip_empty = false)
{
    // Walks the rules in the order listed and stops at the first bad value, so one message is
    // printed per run. Absent options pass, which means that required ones must be tested
    // separately. Defaults put in by the handlers are not checked here.
    for (const auto &o : opts) {
        const char *v = s.get(o.letter);
        if (!v || (skip_empty && !*v))
            continue;
        // Builds the option's name for the message, such as "-d", as a NUL-terminated string of
        // two characters.
        const char option[3] = {'-', (char)o.letter, '\0'};
        if (!num_ok(v, *o.rule))
            return bad_number(option, *o.rule, v);
    }
    return RAWCTL_CONTINUE;
}

// Prints the message and yields RAWCTL_EINVAL, so that a handler can refuse a command in one
// return statement.
int usage(const char *message)
{
    printf("%s\n", message);
    return RAWCTL_EINVAL;
}

bool nonempty(const char *s) { return s && *s; }

// ---- commands with sub-options ----

int cmd_zkstore_list(int argc, char **argv)
{
    subopts s;
    // Reads exactly one sub-option. If that one is not -p, a -p further on is not seen here and
    // the command is refused with the usage message.
    read_subopts(argc, argv, "p:", s, true, U_SILENT);
    if (!nonempty(s.get('p')))
        return usage("need to specify path with -p option");
    return set_request_text(ZKOP_ZKSTORE_LIST, F_STORE, s.get('p'));
}

int cmd_zkstore_write(int argc, char **argv)
{
    static const char msg[] = "specify value and path with -p and -v options";
    subopts s;
    read_subopts(argc, argv, "p:v:", s, false, U_MESSAGE, msg);
    // The path must have text, but the value may be empty: -v "" passes has() and writes an empty
    // value. The payload is then the path followed by one blank.
    if (!nonempty(s.get('p')) || !s.has('v'))
        return usage(msg);
    int rc = set_request(ZKOP_ZKSTORE_WRITE, F_STORE, {s.get('p'), s.get('v')});
    // The echo reads the payload back from txbuf, so it must wait until set_request has succeeded.
    // On RAWCTL_ENOMEM the buffer is null.
    if (rc == RAWCTL_CONTINUE)
        printf("zkstore-write: %s\n", (char *)txbuf + ZKPKT_HDR_LEN);
    return rc;
}

int cmd_zkstore_read(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "p:", s, true, U_SILENT);
    if (!nonempty(s.get('p')))
        return usage("need to specify path with -p option");
    int rc = set_request_text(ZKOP_ZKSTORE_READ, F_STORE, s.get('p'));
    if (rc == RAWCTL_CONTINUE)
        printf("zkstore-read: %s\n", s.get('p'));
    return rc;
}

int cmd_zkcons_write(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "d:m:", s, false, U_MESSAGE,
                 "Specify domain id and message with -d and -m options respectively");
    if (!nonempty(s.get('d')))
        return usage("specify domain id with -d option");
    if (!nonempty(s.get('m')))
        return RAWCTL_EINVAL;
    // The domain id is checked before it is joined with the message. The message comes last in the
    // payload, so blanks inside it do not shift another field.
    if (check_subopts(s, {{'d', &N_DOMID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    int rc = set_request(ZKOP_ZKCONS_WRITE, F_VM, {s.get('d'), s.get('m')});
    if (rc == RAWCTL_CONTINUE)
        printf("zkcons-write: %s\n", (char *)txbuf + ZKPKT_HDR_LEN);
    return rc;
}

int cmd_zkcons_read(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "d:", s, true, U_SILENT);
    if (!nonempty(s.get('d')))
        return usage("need to specify domain with -d option");
    if (check_subopts(s, {{'d', &N_DOMID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    printf("zkcons-read: %s\n", s.get('d'));
    return set_request_text(ZKOP_ZKCONS_READ, F_VM, s.get('d'));
}

int cmd_zk_control(int argc, char **argv)
{
    static const char msg[] =
        "Specify one -g (get) or -s (set control options) and one string of controls as second argument";
    const char *verb = nullptr, *text = nullptr;
    int c;
    // Has its own loop instead of read_subopts, because a second -g or -s has to be refused rather
    // than replace the first. An unknown letter or a missing argument ends the command at once, so
    // optarg is not null where it is stored.
    while ((c = getopt(argc, argv, ":g:s:")) != -1) {
        if ((c != 'g' && c != 's') || verb)
            return usage(msg);
        verb = c == 'g' ? "getctl" : "setctl";
        text = optarg;
    }
    // Also covers the case of no option at all, where the loop ends with text still null. The
    // accepted length is 3 to 1000 characters.
    if (!text || strlen(text) < 3)
        return usage("Error in options, specify one -g (get) or -s (set control options) and one "
                     "string of controls as second argument");
    if (strlen(text) > 1000)
        return usage("Error: too long control option string, must be maximum of 1000 chars");
    // The verb goes in front of the controls as a word of its own: -g with the text "abc" gives
    // the payload "getctl abc".
    return set_request(ZKOP_ZK_CONTROL, F_INFO, {verb, text});
}

int cmd_mod_create(int argc, char **argv)
{
    static const char msg[] = "specify module name, size, cmdline and vaddrwith -n, -s, -c and -v respectively";
    subopts s;
    read_subopts(argc, argv, "n:v:s:c:", s, false, U_MESSAGE, msg);
    // The name may be missing although the message lists it, since a default is put in below. An
    // empty command line is accepted too, as has() asks only whether -c was given.
    if (!s.has('v') || !s.has('s') || !s.has('c'))
        return usage(msg);
    if (check_subopts(s, {{'v', &N_HEX64}, {'s', &N_HEX64}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    const char *name = s.get('n', "initrd generic");
    int rc = set_request(ZKOP_MOD_CREATE, F_VM, {name, s.get('v'), s.get('s'), s.get('c')});
    if (rc == RAWCTL_CONTINUE)
        printf("Module create %s\n", name);
    return rc;
}

// The numbers that a VM and an HVM creation share.
int check_vm_numbers(const subopts &s)
{
    return check_subopts(
        s, {{'i', &N_MODIDX}, {'r', &N_OPT_MODIDX}, {'m', &N_MB}, {'x', &N_MB}, {'v', &N_U32}, {'p', &N_POOL}});
}

int cmd_vm_create(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "i:r:m:x:v:p:n:t:u:c:", s, false, U_MESSAGE,
                 "specify kernel modidx, ramdisk modidx, mem, max_mem, vcpus, poolid, name, type, "
                 "cmdline and memory policy with -i -r -m -x -v -p -n -t, -c and -u options respectively");
    if (!s.has('i'))
        return usage("You need to specify kernel modidx with -i option");
    const char *name = s.get('n', "Domain");
    // The name stands in the middle of a payload whose fields are separated by single blanks. A
    // blank inside it would move the fields behind it by one place.
    if (strchr(name, ' '))
        return usage("VM name cannot contain spaces");
    if (check_vm_numbers(s) != RAWCTL_CONTINUE || check_subopts(s, {{'u', &N_LEVEL}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    const char *kidx = s.get('i'), *ridx = s.get('r', "-1"), *mem = s.get('m', "256");
    // The maximum follows the memory size when -x is missing: -m 512 alone sends 512 for both, and
    // neither option gives 256 for both.
    const char *max_mem = s.get('x', mem), *vcpus = s.get('v', "1"), *pool = s.get('p', "-1");
    const char *type = s.get('t', "pv"), *mempol = s.get('u', "-1"), *cmdline = s.get('c', "");
    // The order of the fields is fixed, with the command line last so that its blanks do no harm.
    // "--vm-create -i 3 -m 512" gives "3 -1 512 512 1 -1 Domain pv -1 " with a blank at the end,
    // because the empty command line is still joined.
    int rc = set_request(ZKOP_VM_CREATE, F_VM, {kidx, ridx, mem, max_mem, vcpus, pool, name, type, mempol, cmdline});
    if (rc == RAWCTL_CONTINUE)
        printf("VM %s create kidx: %s, ridx: %s, mem: %sMB, cpus: %s poolid: %s max_mem: %sMB type:%s "
               "mempolicy:%s\n",
               name, kidx, ridx, mem, vcpus, pool, max_mem, type, mempol);
    return rc;
}

int cmd_hvm_create(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "i:r:b:m:x:v:p:n:c:", s, false, U_MESSAGE,
                 "specify kernel modidx, bios blob modidx, bios, mem, max_mem, vcpus, poolid, name and "
                 "cmdline with -i -r -b -m -x -v -p -n and -c options respectively");
    if (!s.has('i'))
        return usage("You need to specify kernel modidx with -i option");
    if (!s.has('b'))
        return usage("You need to specifybios with -b option");
    const char *name = s.get('n', "Domain");
    if (strchr(name, ' '))
        return usage("VM name cannot contain spaces");
    if (check_vm_numbers(s) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // Here -r is the index of the BIOS blob, yet it has the same rule and the same default of -1
    // as the ramdisk index of cmd_vm_create.
    const char *kidx = s.get('i'), *bidx = s.get('r', "-1"), *bios = s.get('b'), *mem = s.get('m', "256");
    const char *max_mem = s.get('x', mem), *vcpus = s.get('v', "1"), *pool = s.get('p', "-1");
    const char *cmdline = s.get('c', "");
    // Not the layout of cmd_vm_create: the BIOS stands after the name, and there is no type or
    // memory policy. The command line is again the last field.
    int rc = set_request(ZKOP_HVM_CREATE, F_VM, {kidx, bidx, mem, max_mem, vcpus, pool, name, bios, cmdline});
    if (rc == RAWCTL_CONTINUE)
        printf("VM %s create kidx: %s, ridx: %s, mem: %sMB, cpus: %s poolid: %s max_mem: %sMB bios:%s\n", name, kidx,
               bidx, mem, vcpus, pool, max_mem, bios);
    return rc;
}

int cmd_add_vif(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "d:n:m:", s, false, U_SILENT);
    if (!s.has('d'))
        return usage("Specify domain id with option -d");
    if (check_subopts(s, {{'d', &N_DOMID}, {'n', &N_NETID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // Missing values get defaults, so the payload keeps its three fields: "-d 5" alone gives "5 0
    // 0:0:0:0:0:0".
    const char *dom = s.get('d'), *net = s.get('n', "0"), *mac = s.get('m', "0:0:0:0:0:0");
    int rc = set_request(ZKOP_ADD_VIF, F_VM, {dom, net, mac});
    if (rc == RAWCTL_CONTINUE)
        printf("Add network interface to dom: %s network: %s mac: %s\n", dom, net, mac);
    return rc;
}

int cmd_vcpu_pin(int argc, char **argv)
{
    static const char msg[] = "Specify domain, vcpu and cpu with -d, -v and -c options respectively";
    subopts s;
    read_subopts(argc, argv, "d:v:c:", s, false, U_MESSAGE, msg);
    if (!s.has('d') || !s.has('v') || !s.has('c'))
        return usage(msg);
    if (check_subopts(s, {{'d', &N_DOMID}, {'v', &N_U32}, {'c', &N_U32}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    return set_request(ZKOP_VCPU_PIN, F_VM, {s.get('d'), s.get('v'), s.get('c')});
}

int cmd_cpupool(int argc, char **argv)
{
    // The position in this array is the number sent to the node, so the order must not change:
    // create is 1, addcpu is 4, list is 8. Entry 0 marks an operation that was not recognised. The
    // search starts at 1, so "-o null" is refused like an unknown word.
    static const char *const ops[] = {"null",  "create",   "destroy",  "info", "addcpu",
                                      "rmcpu", "mvdomain", "freeinfo", "list"};
    // Scheduler names with the numbers sent for them. The numbers are not consecutive, so they are
    // written out instead of being taken from the position.
    static const struct {
        const char *name;
        unsigned id;
    } scheds[] = {{"unknown", 0}, {"sedf", 4}, {"credit", 5}, {"credit2", 6}, {"arinc653", 7}, {"rtds", 8}};
    subopts s;
    read_subopts(argc, argv, "o:p:c:d:s:", s, false, U_MESSAGE, "Specify poolid with -p");
    unsigned op = 0;
    if (s.has('o'))
        for (unsigned i = 1; i < sizeof(ops) / sizeof(ops[0]); i++)
            if (strcmp(s.get('o'), ops[i]) == 0)
                op = i;
    if (op == 0)
        return usage("Specify cpupool operation with option -o\nAvailable cpuops are:\nlist\ncreate\ndestroy\n"
                     "info\naddcpu\nrmcpu\nmvdomain\nfreeinfo");
    // Stays 0 when -s is missing and also when its name is not in the table, so a misspelt
    // scheduler is sent as "unknown" without a message.
    unsigned sched = 0;
    if (s.has('s'))
        for (const auto &sc : scheds)
            if (strcmp(s.get('s'), sc.name) == 0)
                sched = sc.id;
    if (check_subopts(s, {{'p', &N_POOL_ID}, {'c', &N_U32}, {'d', &N_DOMID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    std::string pool = s.get('p', "0");
    // Each operation asks for the options it needs: addcpu and rmcpu (4, 5) a pool and a CPU,
    // mvdomain (6) a pool and a domain, destroy and info (2, 3) a pool. The other operations send
    // pool 0, even when -p was given.
    switch (op) {
    case 4:
    case 5:
        if (!s.has('p') || !s.has('c'))
            return usage("You must specify poolid and cpuid with options -p and -c respectively");
        break;
    case 6:
        if (!s.has('p') || !s.has('d'))
            return usage("You must specify poolid and domid with options -p and -d respectively");
        break;
    case 2:
    case 3:
        if (!s.has('p'))
            return usage("You must specify poolid with option -p");
        break;
    default: // create, freeinfo, list
        pool = "0";
        break;
    }
    // Five fields, each followed by a blank: operation, pool, scheduler, domain, CPU. "-o addcpu
    // -p 1 -c 3" gives "4 1 0 0 3 ". The options that an operation does not need are sent as 0
    // unless they were typed, so the node finds the fields in the same places.
    std::string text = std::to_string(op) + " " + pool + " " + std::to_string(sched) + " " + s.get('d', "0") + " " +
                       s.get('c', "0") + " ";
    int rc = set_request_text(ZKOP_CPUPOOL, F_VM, text);
    if (rc == RAWCTL_CONTINUE)
        printf("cpupool %s\n", text.c_str());
    return rc;
}

int cmd_set_target(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "d:t:a:", s, false, U_MESSAGE,
                 "specify domain and hvm target domain domids with -d and -t options respectively");
    if (!s.has('d'))
        return usage("You need to specify stubdom domid with -d option");
    if (!s.has('t'))
        return usage("You need to specify hvm target domid with -t option");
    if (check_subopts(s, {{'d', &N_DOMID}, {'t', &N_DOMID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // The arguments are optional and stand last, so they may contain blanks. Without -a the
    // payload ends with a blank after the target id.
    const char *dom = s.get('d'), *target = s.get('t'), *args = s.get('a', "");
    int rc = set_request(ZKOP_SET_TARGET, F_VM, {dom, target, args});
    if (rc == RAWCTL_CONTINUE)
        printf("Set target: domain=%s target=%s dmargs=%s\n", dom, target, args);
    return rc;
}

// Common body of the remove and disconnect commands. They differ in the op and in the word that
// starts the echo, and send the same payload of domain, device id and type.
int vdev(int argc, char **argv, uint8_t op, const char *what)
{
    static const char msg[] = "Specify domain, devid and type with -d, -i and -t options respectively";
    subopts s;
    read_subopts(argc, argv, "d:i:t:", s, false, U_MESSAGE, msg);
    if (!s.has('d') || !s.has('i') || !s.has('t'))
        return usage(msg);
    if (check_subopts(s, {{'d', &N_DOMID}, {'i', &N_U32}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    int rc = set_request(op, F_VM, {s.get('d'), s.get('i'), s.get('t')});
    if (rc == RAWCTL_CONTINUE)
        printf("%s virtual device: %s\n", what, (char *)txbuf + ZKPKT_HDR_LEN);
    return rc;
}
int cmd_vdev_remove(int argc, char **argv) { return vdev(argc, argv, ZKOP_VDEV_REMOVE, "Remove"); }
int cmd_vdev_disconnect(int argc, char **argv) { return vdev(argc, argv, ZKOP_VDEV_DISCONNECT, "Disconnect"); }

int cmd_nw_create(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "i:am", s, false, U_UNRECOGNIZED);
    if (!s.has('i'))
        return usage("Specify netid with -i option");
    if (s.seen['a'] && s.seen['m'])
        return usage("The network cannot be both storage and mgt");
    if (check_subopts(s, {{'i', &N_NETID}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // The switch selects the op and not a payload field: the payload is the network id in all
    // three cases. The test above has already refused -a together with -m.
    uint8_t op = s.seen['a'] ? ZKOP_NW_CREATE_STORAGE : s.seen['m'] ? ZKOP_NW_CREATE_MGT : ZKOP_NW_CREATE;
    return set_request_text(op, F_NET, s.get('i'));
}

// A network request whose payload is two required sub-options, or one.
int net_pair(int argc, char **argv, uint8_t op, const char *letters, int a, int b, const char *msg,
             std::initializer_list<num_opt> nums)
{
    subopts s;
    read_subopts(argc, argv, letters, s, false, U_UNRECOGNIZED);
    // a and b are the option letters in payload order, which need not be the order in letters. A b
    // of 0 means that the command has one value, so the second test is skipped.
    if (!s.has(a) || (b && !s.has(b)))
        return usage(msg);
    // Checks the options listed in nums. Text options such as a filter, an interface name or a MAC
    // are not listed by the callers and go to the node as typed.
    if (check_subopts(s, nums) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    if (!b)
        return set_request_text(op, F_NET, s.get(a));
    return set_request(op, F_NET, {s.get(a), s.get(b)});
}
int cmd_nw_add_vif(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_ADD_VIF, "n:v:", 'n', 'v', "specify netid and vifid with -n and -v options",
                    {{'n', &N_NETID}, {'v', &N_U32}});
}
int cmd_nw_rm_vif(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_RM_VIF, "n:v:", 'n', 'v', "specify netid and vifid with -n and -v options",
                    {{'n', &N_NETID}, {'v', &N_U32}});
}
int cmd_nw_set_filter(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_SET_FILTER, "i:f:", 'i', 'f', "Specify netid with -i and filter with -f option",
                    {{'i', &N_NETID}});
}
int cmd_nw_set_physnetif(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_SET_PHYSNETIF, "n:i:", 'n', 'i',
                    "Specify netid with -n and netif with -i option", {{'n', &N_NETID}});
}
int cmd_nw_set_sfcnetif(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_SET_SFCNETIF, "n:i:", 'n', 'i',
                    "Specify netid with -n and netif with -i option", {{'n', &N_NETID}});
}
int cmd_nw_dump_fwtable(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_NW_DUMP_FWTABLE, "n:", 'n', 0, "Specify netid with -n option", {{'n', &N_NETID}});
}
int cmd_zk_rmpath(int argc, char **argv)
{
    // The payload starts with the path id and then has the MAC, although -m stands first in the
    // option letters and in the help. cmd_zk_addpath puts its vif id first in the same way.
    return net_pair(argc, argv, ZKOP_ZK_RMPATH, "m:p:", 'p', 'm', "specify pathid and zkmac with -p and -m options",
                    {{'p', &N_U32}});
}
int cmd_zk_addpath(int argc, char **argv)
{
    return net_pair(argc, argv, ZKOP_ZK_ADDPATH, "m:v:", 'v', 'm', "specify vifid and zkmac with -v and -m options",
                    {{'v', &N_U32}});
}
int cmd_zk_stats(int argc, char **argv)
{
    // The argument is read as a hexadecimal number of up to 32 bits, so "10" is accepted and means
    // sixteen under this rule.
    return net_pair(argc, argv, ZKOP_ZK_STATS, "a:", 'a', 0, "specify bitmap with -a ", {{'a', &N_HEX32}});
}

int cmd_zk_setids(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "m:b:c:", s, false, U_UNRECOGNIZED);
    if (!s.has('m') || !s.has('b') || !s.has('c'))
        return usage("specify zkgroupid, bladeid and chassisid with -m, -b and -c respectively");
    if (check_subopts(s, {{'m', &N_HEX32}, {'b', &N_HEX16}, {'c', &N_HEX16}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // The echo lists chassis, blade and group, the reverse of the payload order in the next
    // statement. It also comes before the frame is built, so it appears even if the allocation
    // fails.
    printf("%s %s %s \n", s.get('c'), s.get('b'), s.get('m'));
    return set_request(ZKOP_ZK_SETIDS, F_NET, {s.get('m'), s.get('b'), s.get('c')});
}

int cmd_zk_setstats(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "b:m:t:", s, false, U_UNRECOGNIZED);
    if (!s.has('b') || !s.has('m') || !s.has('t'))
        return usage("specify bitmap and zkmac with -b and -m options as well as the interval -t ");
    if (check_subopts(s, {{'b', &N_HEX32}, {'t', &N_U32}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    return set_request(ZKOP_ZK_SETSTATS, F_NET, {s.get('b'), s.get('m'), s.get('t')});
}

int cmd_set_ctrl_opts(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "i:r:v:m:a:n:", s, false, U_UNRECOGNIZED);
    // skip_empty lets -m "" pass as a field left open. Without it the empty text would be refused
    // as a bad number.
    if (check_subopts(s, {{'i', &N_MODIDX}, {'r', &N_OPT_MODIDX}, {'v', &N_U32}, {'m', &N_MB}, {'a', &N_U32}}, true) !=
        RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    const char *k = s.get('i', ""), *r = s.get('r', ""), *v = s.get('v', ""), *m = s.get('m', "");
    const char *a = s.get('a', ""), *n = s.get('n', "");
    // Fields are separated by '|' and empty ones are kept, so a value is known by its place. The
    // example in the help gives "1|2|2|2048|0|1,2", and no options at all give "|||||".
    std::string text = std::string(k) + "|" + r + "|" + v + "|" + m + "|" + a + "|" + n;
    int rc = set_request_text(ZKOP_SET_CTRL_OPTS, F_INFO, text);
    if (rc == RAWCTL_CONTINUE)
        printf("ctrl_kidx:%s ctrl_ridx:%s ctrl_vcpus:%s, ctrl_mem:%s, ctrl_aoelun:%s ctrl_nws:%s\n", k, r, v, m, a, n);
    return rc;
}

int cmd_cons_adj_loglvl(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "d:u:l:", s, false, U_UNRECOGNIZED);
    if (check_subopts(s, {{'d', &N_LEVEL}, {'u', &N_LEVEL}, {'l', &N_LEVEL}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // A level that was not given is sent as -1, so the payload keeps three numbers: "-u 2" alone
    // gives "-1 2 -1".
    return set_request(ZKOP_CONS_ADJ_LOGLVL, F_INFO, {s.get('d', "-1"), s.get('u', "-1"), s.get('l', "-1")});
}

int cmd_livepatch_upload(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "n:i:", s, false, U_UNRECOGNIZED);
    if (!s.has('n') || !s.has('i'))
        return usage("specify name and memregid with -n and -i options");
    if (check_subopts(s, {{'i', &N_HEX32}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    return set_request(ZKOP_LIVEPATCH_UPLOAD, F_INFO, {s.get('n'), s.get('i')});
}

int cmd_livepatch_get(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "n:", s, false, U_UNRECOGNIZED);
    if (!s.has('n'))
        return usage("specify name with -n option");
    return set_request_text(ZKOP_LIVEPATCH_GET, F_INFO, s.get('n'));
}

int cmd_livepatch_action(int argc, char **argv)
{
    subopts s;
    read_subopts(argc, argv, "n:a:t:", s, false, U_UNRECOGNIZED);
    if (!s.has('n') || !s.has('a'))
        return usage("specify name and action with -n and -a options");
    const char *action = s.get('a');
    // strcmp returns non-zero for a difference, so the condition holds when the word matches none
    // of the four actions. The comparison is exact, including upper and lower case.
    if (strcmp(action, "apply") && strcmp(action, "revert") && strcmp(action, "unload") && strcmp(action, "replace")) {
        printf("unrecognized action %s\n", action);
        return RAWCTL_EINVAL;
    }
    if (check_subopts(s, {{'t', &N_U32}}) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    // A missing time-out is sent as 0 instead of being left out, so the payload has three fields
    // either way.
    return set_request(ZKOP_LIVEPATCH_ACTION, F_INFO, {s.get('n'), action, s.get('t', "0")});
}

int cmd_add_dk(int argc, char **argv)
{
    static const char msg[] = "Specify dkmac and dkid with -m and -i options respectively\nResult:\nfailed";
    const char *dkid = nullptr, *dkmac = nullptr;
    int c;
    // Unlike the handlers built on read_subopts, this one gives up at the first unknown letter or
    // missing argument. The usage text it prints ends with the same "Result: failed" lines that
    // set_request prints when it has no memory.
    while ((c = getopt(argc, argv, ":i:m:")) != -1) {
        if (c == 'i')
            dkid = optarg;
        else if (c == 'm')
            dkmac = optarg;
        else
            return usage(msg);
    }
    if (!dkid || !dkmac)
        return usage(msg);
    if (check_number("-i", dkid, N_HEX32) != RAWCTL_CONTINUE)
        return RAWCTL_EINVAL;
    int rc = set_request(ZKOP_ADD_DK, F_INFO, {dkid, dkmac});
    if (rc == RAWCTL_CONTINUE)
        printf("add-dk: %s\n", "main");
    return rc;
}

// ---- the special modes ----

int cmd_print_stats(int, char **)
{
    print_stats = true;
    // The request is a bare header with op 0. The flag set above is what marks the run as a
    // statistics request.
    return set_request(0, F_VM, {});
}

int apply_zkmac(const char *text);

// Collects the options first and applies -n and -d after the loop, so their order on the command
// line does not matter. It builds no frame: ping_cmd and have_cmd are what it leaves for the run,
// together with the destination, the count and the result table.
int cmd_ping(int argc, char **argv)
{
    // The target decides the mode, so --zkmac is taken here too: its place on the command line
    // does not matter.
    static const struct option ping_longopts[] = {{"zkmac", required_argument, nullptr, 'Z'}, {nullptr, 0, nullptr, 0}};
    subopts s;
    int c;
    while ((c = getopt_long(argc, argv, ":d:n:", ping_longopts, nullptr)) != -1) {
        // Applied at once, unlike -d and -n. A malformed target ends the command before ping_cmd
        // is set.
        if (c == 'Z') {
            int rc = apply_zkmac(optarg);
            if (rc != RAWCTL_CONTINUE)
                return rc;
        } else if (c == 'd' || c == 'n') {
            s.v[c] = optarg;
        } else if (c == '?' && optopt == 0 && names_command(argv[optind - 1]) && !stray_command) {
            stray_command = argv[optind - 1];
        }
    }
    ping_cmd = true;
    have_cmd = true;
    // Must come before the block for -d, which sizes the table from nr_pings. The cast is lossless
    // because N_PINGS ends at 1000000.
    if (s.has('n')) {
        unsigned long long n;
        if (check_number("-n", s.get('n'), N_PINGS, &n) != RAWCTL_CONTINUE)
            return RAWCTL_EINVAL;
        ping_count_text = s.get('n');
        nr_pings = (uint32_t)n;
    }
    if (s.has('d')) {
        int rc = rawctl_parse_destination(s.get('d'), zkmgt_ping_mac);
        if (rc != RAWCTL_CONTINUE)
            return rc;
        ping_mac_set = true;
        ping_dest_text = s.get('d');
        // The table is made when a destination is given. An entry holds four 64-bit times, 32
        // bytes, so the largest count takes about 32 MB. A count of 0 still asks for one entry,
        // since calloc may return null for a size of zero and that would look like a lack of
        // memory.
        free(zkmgt_pings);
        zkmgt_pings = (ping_entry *)calloc(nr_pings ? nr_pings : 1, sizeof(ping_entry));
        if (!zkmgt_pings) {
            printf("Out of memory!\n");
            return RAWCTL_ENOMEM;
        }
    }
    return RAWCTL_CONTINUE;
}

int cmd_timesync(int, char **)
{
    char now[32];
    // The wall clock in hexadecimal. A 64-bit value has at most 16 digits, so it fits the buffer
    // with its NUL.
    snprintf(now, sizeof(now), "%llx", (unsigned long long)rawctl_now());
    timesync_cmd = true;
    // optarg is still the argument of --timesync, since no getopt call has come in between. The
    // payload is that text, a blank and the time, and the flags include ZKMGT_NONCE, which the
    // table's class masks do not have.
    return set_request(ZKOP_TIMESYNC, ZKMGT_REQ | ZKMGT_NET | ZKMGT_NONCE, {optarg, now});
}

int cmd_rdma_push(int argc, char **argv)
{
    // Must be saved before the sub-options are read, because getopt overwrites optarg.
    const char *file = optarg;
    subopts s;
    read_subopts(argc, argv, "b:m:", s, false, U_MESSAGE,
                 "specify vaddr and region id, with -b and -m  options respectively");
    // Values used when -b or -m is missing. check_number writes to them only after a successful
    // check.
    unsigned long long addr = 0xbadf00dull, region = 0xdeadbabeu;
    if ((s.has('b') && check_number("-b", s.get('b'), N_HEX64, &addr) != RAWCTL_CONTINUE) ||
        (s.has('m') && check_number("-m", s.get('m'), N_HEX32, &region) != RAWCTL_CONTINUE))
        return RAWCTL_EINVAL;
    push_addr = addr;
    push_region = (uint32_t)region;
    rdma_push = true;
    have_cmd = true;
    // The file is read last, after the options have passed their checks, and its status becomes
    // the result of the command. The request itself is not built with set_request, so have_cmd is
    // set by hand above.
    return rawctl_push_read_file(file);
}

// Row for a request without payload. It may have a short letter, which must then also stand in
// short_options.
#define PLAIN(name, letter, op, fl, help)                                                                              \
    {                                                                                                                  \
        name, letter, no_argument, K_PLAIN, op, fl, nullptr, G_NONE, help, nullptr                                     \
    }
// Row for a request that sends its argument as typed. The null at the end means that no number
// rule is applied.
#define ARG(name, op, fl, help)                                                                                        \
    {                                                                                                                  \
        name, 0, required_argument, K_ARG, op, fl, nullptr, G_NONE, help, nullptr                                      \
    }
// A command whose argument is a number of the given rule.
#define NUMARG(name, op, fl, rule, help)                                                                               \
    {                                                                                                                  \
        name, 0, required_argument, K_ARG, op, fl, nullptr, G_NONE, help, &rule                                        \
    }
// Row for a command whose handler reads its own sub-options. The long option itself takes no
// argument, so the two commands that need both are written out at the end of the table.
#define SUB(name, fn, help)                                                                                            \
    {                                                                                                                  \
        name, 0, no_argument, K_SUB, 0, 0, fn, G_NONE, help, nullptr                                                   \
    }
// Row for a setting of the run. It needs an entry in global_id and a case in apply_global.
#define GLOBAL(name, letter, arg, g, help)                                                                             \
    {                                                                                                                  \
        name, letter, arg, K_GLOBAL, 0, 0, nullptr, g, help, nullptr                                                   \
    }

// The index of a row is also its long option value less LONG_BASE, so rows may be added or moved
// freely as long as the values are derived from the index. The help is printed in this order. Rows
// with a null help text work but are not listed.
const cmd_entry commands[] = {
    GLOBAL("config", 'C', required_argument, G_CONFIG, "<file> => configuration file (default /coral/etc/corald.conf)"),
    GLOBAL("cid", 0, required_argument, G_CID, "<channel> => management channel, decimal"),
    GLOBAL("key", 0, required_argument, G_KEY, "<key> => digest key (replaces hmac_key of the configuration)"),
    GLOBAL("zkmac", 0, required_argument, G_ZKMAC, "<mac> => target node, 12 hex digits or aa:bb:cc:dd:ee:ff"),
    GLOBAL(nullptr, 'v', required_argument, G_VIF, "<vif> => destination vif of the receiving node"),
    GLOBAL(nullptr, 'i', required_argument, G_IFNAME, "<interface> => management interface"),
    GLOBAL(nullptr, 't', required_argument, G_TIMEOUT, "<seconds> => reply time-out (default 10)"),
    GLOBAL("eoip", 0, no_argument, G_EOIP, "=> wrap every frame in IPv4 protocol 97"),
    GLOBAL("help", 'h', no_argument, G_HELP, "=> print this help"),

    PLAIN("vm-list", 0, ZKOP_VM_LIST, F_INFO, "=> list VMs"),
    PLAIN("heap-info", 'H', ZKOP_HEAP_INFO, F_INFO, "=> heap information"),
    PLAIN("pci-info", 'Q', ZKOP_PCI_INFO, F_INFO, "=> PCI information"),
    PLAIN("gnttab-info", 'g', ZKOP_GNTTAB_INFO, F_INFO, "=> grant table information"),
    PLAIN("mem-info", 'm', ZKOP_MEM_INFO, F_INFO, "=> memory information"),
    PLAIN("numa-info", 'u', ZKOP_NUMA_INFO, F_INFO, "=> NUMA information"),
    PLAIN("lspci", 0, ZKOP_LSPCI, F_INFO, "=> list PCI devices"),
    PLAIN("lsvifs", 0, ZKOP_LSVIFS, F_INFO, "=> list virtual interfaces"),
    PLAIN("lsvbds", 0, ZKOP_LSVBDS, F_INFO, "=> list virtual block devices"),
    PLAIN("lsluns", 0, ZKOP_LSLUNS, F_INFO, "=> list LUNs"),
    PLAIN("hwinfo", 0, ZKOP_HWINFO, F_INFO, "=> hardware information"),
    NUMARG("vcpuinfo", ZKOP_VCPUINFO, F_INFO, N_DOMID, "<domid> => VCPU information of a VM"),
    PLAIN("physinfo", 0, ZKOP_PHYSINFO, F_INFO, "=> physical information"),
    PLAIN("evtchn-info", 'e', ZKOP_EVTCHN_INFO, F_INFO, "=> event channel information"),
    PLAIN("dmesg", 'w', ZKOP_DMESG, F_INFO, "=> hypervisor log"),
    PLAIN(nullptr, 'd', ZKOP_INFO_D, F_INFO, nullptr),
    {nullptr, 'q', required_argument, K_IGNARG, ZKOP_INFO_Q, F_INFO, nullptr, G_NONE, nullptr, nullptr},
    PLAIN(nullptr, 'I', ZKOP_INFO_I, F_INFO, nullptr),
    ARG("get-mtu", ZKOP_GET_MTU, F_INFO, "<netif> => MTU of a network interface"),
    PLAIN("zkstore-ls", 0, ZKOP_ZKSTORE_LS, F_STORE, "=> list the store"),
    PLAIN("mod-list", 0, ZKOP_MOD_LIST, F_VM, "=> list modules"),
    NUMARG("vm-destroy", ZKOP_VM_DESTROY, F_VM, N_DOMID, "<domid> => destroy a VM"),
    NUMARG("vm-pause", ZKOP_VM_PAUSE, F_VM, N_DOMID, "<domid> => pause a VM"),
    NUMARG("vm-unpause", ZKOP_VM_UNPAUSE, F_VM, N_DOMID, "<domid> => unpause a VM"),
    NUMARG("vm-reboot", ZKOP_VM_REBOOT, F_VM, N_DOMID, "<domid> => reboot a VM"),
    NUMARG("vm-shutdown", ZKOP_VM_SHUTDOWN, F_VM, N_DOMID, "<domid> => shut a VM down"),
    ARG("passthrough", ZKOP_PASSTHROUGH, F_VM, "<domid:seg:bus:dev.fn> => pass a PCI device through"),
    ARG("add-vbd", ZKOP_ADD_VBD, F_VM, "<domid,type,dev,format,vdev,cdrom,access> => add a virtual block device"),
    PLAIN("reboot", 0, ZKOP_REBOOT, F_VM, "=> reboot the node"),
    ARG("aoelun-inject", ZKOP_AOELUN_INJECT, F_VM, "<args> => inject an AoE LUN"),
    ARG("add-vbmap", ZKOP_VBMAP_ADD, F_VM, "<name,mirror,size,lun count,lun id,lun type,...> => add a block map"),
    ARG("destroy-vbmap", ZKOP_VBMAP_DESTROY, F_VM, "<name> => destroy a block map"),
    ARG("control-vbmap", ZKOP_VBMAP_CONTROL, F_INFO, "<name,cmd,options> => control a block map"),
    ARG("ctl-vbmap", ZKOP_VBMAP_CONTROL, F_INFO, "<name,cmd,options> => same as --control-vbmap"),
    NUMARG("mod-destroy", ZKOP_MOD_DESTROY, F_VM, N_MODIDX, "<modidx> => destroy a module"),
    ARG("control-aoe", ZKOP_AOE_CONTROL, F_INFO, "<args> => control AoE"),
    PLAIN("nw-list", 0, ZKOP_TOOL_NW_LIST, F_NET, "=> list networks"),
    NUMARG("nw-destroy", ZKOP_NW_DESTROY, F_NET, N_NETID, "<netid> => destroy a network"),
    NUMARG("nw-info", ZKOP_NW_INFO, F_NET, N_NETID, "<netid> => network information"),
    NUMARG("nw-list-vifs", ZKOP_NW_LIST_VIFS, F_NET, N_NETID, "<netid> => list the interfaces of a network"),
    PLAIN("zk-list", 0, ZKOP_ZK_LIST, F_INFO, "=> list known nodes"),
    PLAIN("zk-advertise", 0, ZKOP_ZK_ADVERTISE, F_VM, "=> ask the node to advertise"),
    NUMARG("malloc", ZKOP_MEM_REGION_ALLOC, F_VM, N_BYTES, "<size> => allocate a memory region (bytes)"),
    ARG("memset", ZKOP_MEMSET, F_VM, "<arg> => fill a memory region"),
    ARG("rdma-write", ZKOP_RDMA_WRITE, F_VM, "<arg> => RDMA write"),
    ARG("rdma-read", ZKOP_RDMA_READ, F_VM, "<arg> => RDMA read"),
    NUMARG("memdump", ZKOP_MEMDUMP, F_VM, N_HEX32, "<region id> => hex dump of a memory region"),
    ARG("list-queues", ZKOP_LIST_QUEUES, F_VM, "<arg> => list queues"),
    ARG("rdma-read-lat", ZKOP_RDMA_READ_LAT, F_VM, "<arg> => RDMA read latency"),
    NUMARG("memfree", ZKOP_MEM_REGION_FREE, F_VM, N_HEX32, "<region id> => free a memory region"),
    PLAIN("memreglist", 0, ZKOP_MEM_REGION_LIST, F_VM, "=> list memory regions"),
    ARG("memregister", ZKOP_MEM_REGION_REGISTER, F_VM, "<zkid:vaddr:size> => register a memory region (hex)"),
    NUMARG("memget", ZKOP_MEMGET, F_VM, N_HEX32, "<region id> => get a memory region"),
    NUMARG("memderegister", ZKOP_MEMDEREGISTER, F_VM, N_HEX32, "<region id> => deregister a memory region"),
    ARG("zk-setdc", ZKOP_SET_DAISY_CHAIN, F_NET, "<arg> => set the data channel"),
    NUMARG("zk-lspaths", ZKOP_ZK_LSPATHS, F_NET, N_HEX32, "<zkid> => list paths to a node"),
    ARG("vifinfo", ZKOP_VIFINFO, F_INFO, "<netif> => interface information"),
    ARG("vifstats", ZKOP_VIFSTATS, F_INFO, "<netif> => interface statistics"),
    ARG("vifresetstats", ZKOP_VIFSTATS, F_INFO, "<netif> => reset interface statistics"),
    PLAIN("start_ctrl_poll", 0, ZKOP_START_CTRL_POLL, F_INFO, "=> start controller polling"),
    PLAIN("stop_ctrl_poll", 0, ZKOP_STOP_CTRL_POLL, F_INFO, "=> stop controller polling"),
    PLAIN("livepatch-list", 0, ZKOP_LIVEPATCH_LIST, F_INFO, "=> list live patches"),

    SUB("zkstore-list", cmd_zkstore_list, "-p <path> => list a store path"),
    SUB("zkstore-write", cmd_zkstore_write, "-p <path> -v <value> => write a store value"),
    SUB("zkstore-read", cmd_zkstore_read, "-p <path> => read a store value"),
    SUB("zkcons-write", cmd_zkcons_write, "-d <domid> -m <text> ==> write to a VM console"),
    SUB("zkcons-read", cmd_zkcons_read, "-d <domid> ==> read a VM console"),
    SUB("zk-control", cmd_zk_control, "-g|-s <controls> => get or set node controls"),
    SUB("mod-create", cmd_mod_create, "[-n <name>] -v <vaddr> -s <size> -c <cmdline> => create a module"),
    SUB("vm-create", cmd_vm_create,
        "-i <kidx> [-r <ridx>] [-m <MB>] [-x <max MB>] [-v <vcpus>] [-p <poolid>] [-n <name>] [-t <type>] "
        "[-u <mempolicy>] [-c <cmdline>] => create a VM"),
    SUB("add-vif", cmd_add_vif, "-d <domid> [-n <netid>] [-m <mac>] => add a network interface"),
    SUB("vcpu-pin", cmd_vcpu_pin, "-d <domid> -v <vcpu> -c <cpu> => pin a VCPU"),
    SUB("hvm-create", cmd_hvm_create,
        "-i <kidx> [-r <blobidx>] -b <bios> [-m <MB>] [-x <max MB>] [-v <vcpus>] [-p <poolid>] [-n <name>] "
        "[-c <cmdline>] => create an HVM"),
    SUB("cpupool", cmd_cpupool,
        "-o <operation> [-p <poolid>] [-c <cpu>] [-d <domid>] [-s <scheduler>] => CPU pool operation\n"
        "\texample: --cpupool -o addcpu -p 1 -c 3\n\texample: --cpupool -o list"),
    SUB("set-target", cmd_set_target, "-d <stubdom> -t <target> [-a <dmargs>] => set a device-model target"),
    SUB("vdev-remove", cmd_vdev_remove, "-d <domid> -i <devid> -t <type> => remove a virtual device"),
    SUB("vdev-disconnect", cmd_vdev_disconnect, "-d <domid> -i <devid> -t <type> => disconnect a virtual device"),
    SUB("nw-create", cmd_nw_create, "-i <netid> [-a|-m] => create a network (storage or mgt)"),
    SUB("nw-add-vif", cmd_nw_add_vif, "-n <netid> -v <vifid> => add an interface to a network"),
    SUB("nw-rm-vif", cmd_nw_rm_vif, "-n <netid> -v <vifid> => remove an interface from a network"),
    SUB("nw-set-filter", cmd_nw_set_filter, "-i <netid> -f <filter> => set a network filter"),
    SUB("nw-set-physnetif", cmd_nw_set_physnetif, "-n <netid> -i <netif> => set the physical interface"),
    SUB("nw-set-sfcnetif", cmd_nw_set_sfcnetif, "-n <netid> -i <netif> => set the SFC interface"),
    SUB("nw-dump-fwtable", cmd_nw_dump_fwtable, "-n <netid> => dump the forwarding table"),
    SUB("zk-setids", cmd_zk_setids, "-m <group> -b <blade> -c <chassis> => set the node's ids (hex)"),
    SUB("zk-rmpath", cmd_zk_rmpath, "-m <zkmac> -p <pathid> => remove a path"),
    SUB("zk-addpath", cmd_zk_addpath, "-m <zkmac> -v <vifid> => add a path"),
    SUB("zk-stats", cmd_zk_stats, "-a <1|0> => switch statistics"),
    SUB("zk-setstats", cmd_zk_setstats, "-b <bitmap> -m <mac> -t <interval> => set statistics"),
    SUB("set_ctrl_opts", cmd_set_ctrl_opts,
        "[-i <kidx>] [-r <ridx>] [-v <vcpus>] [-m <mem>] [-a <aoelun>] [-n <networks>] => controller options\n"
        "\texample: --set_ctrl_opts -i 1 -r 2 -v 2 -m 2048 -a 0 -n 1,2"),
    SUB("cons-adj-loglvl", cmd_cons_adj_loglvl, "[-d <default>] [-u <upper>] [-l <lower>] => console log levels"),
    SUB("livepatch-upload", cmd_livepatch_upload, "-n <name> -i <memregid> => upload a live patch"),
    SUB("livepatch-get", cmd_livepatch_get, "-n <name> => get a live patch"),
    SUB("livepatch-action", cmd_livepatch_action,
        "-n <name> -a <apply|revert|unload|replace> [-t <timeout>] => live patch action"),
    SUB("add-dk", cmd_add_dk, "-i <dkid> -m <dkmac> => add a node"),

    SUB("print-stats", cmd_print_stats, "=> statistics request"),
    SUB("ping", cmd_ping, "-d <mac> [-n <count>] => ping a node (with --zkmac: have the target ping it)"),
    {"timesync", 0, required_argument, K_SUB, 0, 0, cmd_timesync, G_NONE, "<text> => time sync dialogue", nullptr},
    {"rdma-push", 0, required_argument, K_SUB, 0, 0, cmd_rdma_push, G_NONE,
     "<file> [-b <vaddr>] [-m <region id>] => push a file into a memory region (hex values)", nullptr},
};

constexpr size_t n_commands = sizeof(commands) / sizeof(commands[0]);
// Long option values start above the range of a character, so they cannot collide with a short
// letter, '?' or ':'. For example, row 0 gets 256, and vm-list in row 9 gets 265.
constexpr int LONG_BASE = 256;
// getopt takes the argument rules of short letters from here and not from has_arg, so a letter of
// the table must appear here with a matching colon. Letters without a row, such as 'A' or '1', are
// accepted by getopt and then refused in rawctl_parse for want of an entry.
const char short_options[] = "1278AHIMNQRC:acdeghjmnq:rsuwxzi:b:v:t:";

void print_help(void)
{
    fprintf(stderr, "Usage: rawctl [options] <command>\n"
                    "Global options stand before the command; exit status 0 when done.\n");
    for (const auto &c : commands) {
        if (!c.help)
            continue;
        // Gives "--config, -C" for a row with both names, and "-v" alone for one without a long
        // name.
        std::string names;
        if (c.lname)
            names = std::string("--") + c.lname;
        if (c.sletter)
            names += std::string(names.empty() ? "" : ", ") + "-" + (char)c.sletter;
        fprintf(stderr, "  %s %s\n", names.c_str(), c.help);
    }
}

int unknown_command(void)
{
    fprintf(stderr, "Command not recognized. Use -h to print the commands.\n");
    return RAWCTL_EBADCMD;
}

int apply_zkmac(const char *text) { return rawctl_parse_destination(text, zk_mac); }

bool names_command(const char *arg)
{
    // A lone "--" ends the options and is not a command.
    if (strncmp(arg, "--", 2) != 0 || arg[2] == '\0')
        return false;
    const char *name = arg + 2;
    // Cuts off an attached argument, so "--malloc=4096" is compared as "malloc". Comparing just
    // that many characters also accepts a shortened name such as "--vm-l", as getopt_long does.
    // Global options are left out, so a misplaced --cid is not taken for a second command.
    size_t len = strcspn(name, "=");
    for (const auto &c : commands)
        if (c.lname && c.k != K_GLOBAL && strncmp(c.lname, name, len) == 0)
            return true;
    return false;
}

int one_command_only(const char *name)
{
    printf("One command per run: %s follows another command\n", name);
    return RAWCTL_EINVAL;
}

int apply_global(const cmd_entry &c)
{
    switch (c.g) {
    case G_CONFIG:
        // Keeps a pointer into the argument vector, which must outlive its use. The key below is
        // kept in the same way.
        opt_config = optarg;
        break;
    case G_CID: {
        unsigned long long v;
        if (check_number("--cid", optarg, N_CHANNEL, &v) != RAWCTL_CONTINUE)
            return RAWCTL_EINVAL;
        // num_ok returned the signed value in an unsigned one, so the cast through long long
        // restores the sign before it is narrowed. N_CHANNEL guarantees that the result fits.
        channel_id = (int32_t)(long long)v;
        opt_cid = true;
        break;
    }
    case G_KEY:
        // The key length travels in one byte.
        if (strlen(optarg) > 255) {
            printf("--key: a key is at most 255 bytes long\n");
            return RAWCTL_EINVAL;
        }
        opt_key = optarg;
        break;
    case G_ZKMAC:
        return apply_zkmac(optarg);
    case G_VIF: {
        unsigned long long vif;
        if (check_number("-v", optarg, N_VIF, &vif) != RAWCTL_CONTINUE)
            return RAWCTL_EINVAL;
        // Puts the vif into the last two bytes of the target, high byte first: vif 258 is 0x0102
        // and sets 0x01 in byte 4 and 0x02 in byte 5. The bits are ORed in, so the number comes
        // out exact only where those bytes were zero before.
        zk_mac[4] |= (uint8_t)(vif >> 8);
        zk_mac[5] |= (uint8_t)vif;
        break;
    }
    case G_IFNAME:
        // Holds 15 characters and the NUL. A longer name is cut to fit instead of overrunning the
        // array.
        snprintf(rawctl_ifname, sizeof(rawctl_ifname), "%s", optarg);
        opt_ifname = true;
        break;
    case G_TIMEOUT: {
        unsigned long long t;
        if (check_number("-t", optarg, N_SECONDS, &t) != RAWCTL_CONTINUE)
            return RAWCTL_EINVAL;
        rawctl_timeout = (int)t;
        break;
    }
    case G_EOIP:
        use_ip_encaps = true;
        break;
    case G_HELP:
        print_help();
        // Not RAWCTL_CONTINUE, so the parse stops here with exit status 0 and a command further on
        // is not looked at.
        return RAWCTL_OK;
    case G_NONE:
        break;
    }
    return RAWCTL_CONTINUE;
}

int apply_command(const cmd_entry &c, int argc, char **argv)
{
    // The name as the user can type it, for messages. Rows without a long name are shown by their
    // letter, such as "-q".
    std::string name = c.lname ? std::string("--") + c.lname : std::string("-") + (char)c.sletter;
    // A second command would change the op and mix the class bits of both into the flags.
    if (c.k != K_GLOBAL && have_cmd)
        return one_command_only(name.c_str());
    switch (c.k) {
    case K_GLOBAL:
        return apply_global(c);
    case K_PLAIN:
    case K_IGNARG:
        return set_request(c.op, c.flags, {});
    case K_ARG:
        // A rule is checked before the frame is built, so a bad number leaves no request behind.
        // Rows without a rule skip the check.
        if (c.num && check_number(name.c_str(), optarg, *c.num) != RAWCTL_CONTINUE)
            return RAWCTL_EINVAL;
        return set_request_text(c.op, c.flags, optarg);
    case K_SUB: {
        // The stray command is tested before the handler's own result is used. By then the letters
        // of the second command's name may have been read as sub-options, so a request that looks
        // complete can hold wrong values, and a usage error would point to the wrong cause.
        int rc = c.sub(argc, argv);
        if (stray_command)
            return one_command_only(stray_command);
        return rc;
    }
    }
    return unknown_command();
}

} // namespace

int rawctl_parse(int argc, char **argv)
{
    // Built on the first call and kept, since the table is constant. Rows without a long name are
    // left out, but the value still comes from the row's index, so it leads back to the right row.
    // The entry of zeros marks the end for getopt_long.
    static std::vector<struct option> longopts;
    if (longopts.empty()) {
        for (size_t i = 0; i < n_commands; i++)
            if (commands[i].lname)
                longopts.push_back({commands[i].lname, commands[i].has_arg, nullptr, LONG_BASE + (int)i});
        longopts.push_back({nullptr, 0, nullptr, 0});
    }
    optind = 0; // a full re-initialisation of the parser
    opterr = 0;
    // Cleared along with getopt's own state, so that a second parse in the same process does not
    // refuse a command for what the first one found.
    stray_command = nullptr;
    int c;
    while ((c = getopt_long(argc, argv, short_options, longopts.data(), nullptr)) != -1) {
        const cmd_entry *entry = nullptr;
        // Long options lead straight to their row by index, while short letters are searched for.
        // '?' and ':' match neither branch, so an unknown option or a missing argument leaves
        // entry null and is reported as an unknown command.
        if (c >= LONG_BASE && c < LONG_BASE + (int)n_commands) {
            entry = &commands[c - LONG_BASE];
        } else if (c != '?' && c != ':') {
            for (const auto &e : commands)
                if (e.sletter == c)
                    entry = &e;
        }
        if (!entry)
            return unknown_command();
        int rc = apply_command(*entry, argc, argv);
        // Any other status ends the parse at once, including RAWCTL_OK from the help. Settings
        // applied up to that point stay in place.
        if (rc != RAWCTL_CONTINUE)
            return rc;
    }
    // Reached when the arguments held nothing but global options or plain words. A run needs a
    // command, so this is refused in the same way as an unknown one.
    if (!have_cmd)
        return unknown_command();
    return RAWCTL_CONTINUE;
}

size_t rawctl_long_option_count(void)
{
    size_t n = 0;
    for (const auto &c : commands)
        n += c.lname != nullptr;
    return n;
}
