/*
 * Feeds command lines to rawctl_parse inside the test process and checks what it leaves behind:
 * the return code, the printed text, the request in txbuf with its op and flags, and the global
 * settings. Most tests are tables whose rows go through parse, which resets the program's state
 * and captures both output streams; expect_frame adds a comparison of the built request. Since
 * results live in globals, they have to be checked before the next parse replaces them. The last
 * tests call the CRC, exit status and hex dump helpers directly.
 */
#include "sendRawEth.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The streams are kept apart because the choice of stream is itself tested: usage errors are
// expected on standard output, while help and the unrecognized-command message are expected on
// standard error.
struct Parsed {
    int rc;
    std::string out;
    std::string err;
};

// The settings point into the argument vector, so it lives until the next parse.
std::vector<std::string> args;

// Takes its list by value, so a table row can be passed again or printed in a failure message
// after the call.
Parsed parse(std::vector<std::string> given)
{
    // The reset runs while the previous argument strings still exist, before the assignment below
    // releases them.
    rawctl_reset();
    args = std::move(given);
    // Option parsing starts after argv[0], so a program name has to come first. Inserting it may
    // move the strings, which is why their pointers are collected only afterwards.
    args.insert(args.begin(), "rawctl");
    // Static, so the pointer array stays alive after the return just as the strings do. It is
    // refilled on each call.
    static std::vector<char *> argv;
    argv.clear();
    for (auto &a : args)
        argv.push_back(a.data());
    // Mirrors what main receives: argv[argc] is null, and the count passed on leaves this entry
    // out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = rawctl_parse((int)args.size(), argv.data());
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {rc, out, err};
}

// Returns the bytes behind the header, including the closing NUL. It needs a parse that built a
// frame: with txbuf null or txlen below the header length, the subtraction and the read would be
// invalid. A header-only frame gives an empty string.
std::string payload(void) { return std::string((const char *)txbuf + ZKPKT_HDR_LEN, txlen - ZKPKT_HDR_LEN); }

// One command line with the request it must produce. The payload pointer is not owned, so its text
// must outlive the check.
struct FrameCase {
    std::vector<std::string> args;
    int op;
    int flags;
    const char *payload; // nullptr: no payload at all (80-byte frame); else the text before the NUL
};

// Checks one row. A failed ASSERT returns from this helper only, so the calling table still goes
// on to its remaining rows.
void expect_frame(const FrameCase &c)
{
    // The joined command line goes into the failure messages, since rows of one table share the
    // same source lines here.
    std::string what;
    for (auto &a : c.args)
        what += a + " ";
    Parsed p = parse(c.args);
    ASSERT_EQ(p.rc, RAWCTL_CONTINUE) << what << p.out << p.err;
    ASSERT_NE(txbuf, nullptr) << what;
    EXPECT_EQ(req_op, c.op) << what;
    EXPECT_EQ(req_flags, c.flags) << what;
    // After parsing, the header must still be zero; command and class are visible only in req_op
    // and req_flags at this stage.
    for (int i = 0; i < ZKPKT_HDR_LEN; i++)
        ASSERT_EQ(txbuf[i], 0) << what << " header byte " << i;
    if (!c.payload) {
        EXPECT_EQ(txlen, (size_t)ZKPKT_HDR_LEN) << what;
    } else {
        // The terminator counts as payload: the argument "3" must arrive as two bytes. Adding it
        // explicitly makes the string comparison cover the length as well.
        std::string want = std::string(c.payload) + '\0';
        EXPECT_EQ(payload(), want) << what;
    }
}

// Commands that take no argument, or one that is sent as typed. The exception is -q, whose
// argument is accepted but not sent, so its row expects a bare header.
TEST(CommandTable, PlainAndArgumentCommands)
{
    // Spellings of one command must agree: --heap-info and -H both give op 3, and --control-vbmap
    // and --ctl-vbmap both give op 99. Adding a command means adding a row with its op, flags and
    // payload.
    const FrameCase cases[] = {
        {{"--vm-list"}, 2, 0x22, nullptr},
        {{"--heap-info"}, 3, 0x22, nullptr},
        {{"-H"}, 3, 0x22, nullptr},
        {{"--pci-info"}, 6, 0x22, nullptr},
        {{"-Q"}, 6, 0x22, nullptr},
        {{"--gnttab-info"}, 9, 0x22, nullptr},
        {{"-g"}, 9, 0x22, nullptr},
        {{"--mem-info"}, 17, 0x22, nullptr},
        {{"-m"}, 17, 0x22, nullptr},
        {{"--numa-info"}, 22, 0x22, nullptr},
        {{"-u"}, 22, 0x22, nullptr},
        {{"--lspci"}, 25, 0x22, nullptr},
        {{"--lsvifs"}, 26, 0x22, nullptr},
        {{"--lsvbds"}, 27, 0x22, nullptr},
        {{"--lsluns"}, 28, 0x22, nullptr},
        {{"--hwinfo"}, 29, 0x22, nullptr},
        {{"--vcpuinfo", "3"}, 32, 0x22, "3"},
        {{"--physinfo"}, 33, 0x22, nullptr},
        {{"--evtchn-info"}, 35, 0x22, nullptr},
        {{"-e"}, 35, 0x22, nullptr},
        {{"--dmesg"}, 36, 0x22, nullptr},
        {{"-w"}, 36, 0x22, nullptr},
        {{"-d"}, 37, 0x22, nullptr},
        {{"-q", "ignored"}, 38, 0x22, nullptr},
        {{"-I"}, 39, 0x22, nullptr},
        {{"--get-mtu", "eth1"}, 40, 0x22, "eth1"},
        {{"--zkstore-ls"}, 48, 0x12, nullptr},
        {{"--mod-list"}, 73, 0x0a, nullptr},
        {{"--vm-destroy", "5"}, 82, 0x0a, "5"},
        {{"--vm-pause", "5"}, 83, 0x0a, "5"},
        {{"--vm-unpause", "5"}, 84, 0x0a, "5"},
        {{"--vm-reboot", "5"}, 85, 0x0a, "5"},
        {{"--vm-shutdown", "5"}, 86, 0x0a, "5"},
        {{"--passthrough", "1:0:3:0.1"}, 88, 0x0a, "1:0:3:0.1"},
        {{"--add-vbd", "1,phy,sda,raw,xvda,0,w"}, 89, 0x0a, "1,phy,sda,raw,xvda,0,w"},
        {{"--reboot"}, 90, 0x0a, nullptr},
        {{"--aoelun-inject", "a b"}, 94, 0x0a, "a b"},
        {{"--add-vbmap", "m,1,10,1,2,3"}, 97, 0x0a, "m,1,10,1,2,3"},
        {{"--destroy-vbmap", "m"}, 98, 0x0a, "m"},
        {{"--control-vbmap", "m,c,o"}, 99, 0x22, "m,c,o"},
        {{"--ctl-vbmap", "m,c,o"}, 99, 0x22, "m,c,o"},
        {{"--mod-destroy", "4"}, 102, 0x0a, "4"},
        {{"--control-aoe", "x"}, 106, 0x22, "x"},
        {{"--nw-list"}, 112, 0x42, nullptr},
        {{"--nw-destroy", "17"}, 114, 0x42, "17"},
        {{"--nw-info", "17"}, 115, 0x42, "17"},
        {{"--nw-list-vifs", "17"}, 118, 0x42, "17"},
        {{"--zk-list"}, 119, 0x22, nullptr},
        {{"--zk-advertise"}, 120, 0x0a, nullptr},
        {{"--malloc", "4096"}, 129, 0x0a, "4096"},
        {{"--memset", "a"}, 130, 0x0a, "a"},
        {{"--rdma-write", "a"}, 131, 0x0a, "a"},
        {{"--rdma-read", "a"}, 132, 0x0a, "a"},
        {{"--memdump", "7"}, 133, 0x0a, "7"},
        {{"--list-queues", "a"}, 134, 0x0a, "a"},
        {{"--rdma-read-lat", "a"}, 135, 0x0a, "a"},
        {{"--memfree", "7"}, 136, 0x0a, "7"},
        {{"--memreglist"}, 137, 0x0a, nullptr},
        {{"--memregister", "1:ff:10"}, 144, 0x0a, "1:ff:10"},
        {{"--memget", "7"}, 145, 0x0a, "7"},
        {{"--memderegister", "7"}, 146, 0x0a, "7"},
        {{"--zk-setdc", "a"}, 150, 0x42, "a"},
        {{"--zk-lspaths", "2a"}, 153, 0x42, "2a"},
        {{"--vifinfo", "vif1"}, 154, 0x22, "vif1"},
        {{"--vifstats", "vif1"}, 155, 0x22, "vif1"},
        {{"--vifresetstats", "vif1"}, 155, 0x22, "vif1"},
        {{"--start_ctrl_poll"}, 178, 0x22, nullptr},
        {{"--stop_ctrl_poll"}, 179, 0x22, nullptr},
        {{"--livepatch-list"}, 185, 0x22, nullptr},
        // an unambiguous prefix names the command
        {{"--livepatch-l"}, 185, 0x22, nullptr},
    };
    for (const auto &c : cases)
        expect_frame(c);
}

// Commands whose payload is assembled from several sub-options. These rows fix the order and the
// defaults of the fields.
TEST(CommandTable, SubOptionCommands)
{
    // Payload order does not follow typing order: --zk-rmpath -m 0a0b -p 2 sends "2 0a0b". Omitted
    // values appear as defaults, and some depend on others: --vm-create with -m 512 sends 512
    // twice, because the maximum follows the memory size when it is not given. A sub-option can
    // also change the op, as --nw-create shows with 113, 121 for -a and 122 for -m.
    const FrameCase cases[] = {
        {{"--zkstore-list", "-p", "/a"}, 49, 0x12, "/a"},
        {{"--zkstore-write", "-p", "/a", "-v", "1"}, 50, 0x12, "/a 1"},
        {{"--zkstore-read", "-p", "/a"}, 51, 0x12, "/a"},
        {{"--zkcons-write", "-d", "1", "-m", "root\n"}, 58, 0x0a, "1 root\n"},
        {{"--zkcons-read", "-d", "1"}, 59, 0x0a, "1"},
        {{"--zk-control", "-g", "abc"}, 34, 0x22, "getctl abc"},
        {{"--zk-control", "-s", "host_ctrl=1"}, 34, 0x22, "setctl host_ctrl=1"},
        {{"--mod-create", "-v", "ff", "-s", "10", "-c", "x"}, 80, 0x0a, "initrd generic ff 10 x"},
        {{"--vm-create", "-i", "0"}, 81, 0x0a, "0 -1 256 256 1 -1 Domain pv -1 "},
        {{"--vm-create", "-i", "1", "-m", "512", "-n", "vm1", "-c", "quiet"},
         81,
         0x0a,
         "1 -1 512 512 1 -1 vm1 pv -1 quiet"},
        {{"--add-vif", "-d", "2"}, 87, 0x0a, "2 0 0:0:0:0:0:0"},
        {{"--vcpu-pin", "-d", "1", "-v", "0", "-c", "3"}, 91, 0x0a, "1 0 3"},
        {{"--hvm-create", "-i", "1", "-b", "seabios"}, 93, 0x0a, "1 -1 256 256 1 -1 Domain seabios "},
        {{"--cpupool", "-o", "addcpu", "-p", "1", "-c", "3"}, 95, 0x0a, "4 1 0 0 3 "},
        {{"--cpupool", "-o", "list"}, 95, 0x0a, "8 0 0 0 0 "},
        {{"--cpupool", "-o", "create", "-s", "credit2"}, 95, 0x0a, "1 0 6 0 0 "},
        {{"--set-target", "-d", "1", "-t", "2"}, 96, 0x0a, "1 2 "},
        {{"--vdev-remove", "-d", "1", "-i", "51712", "-t", "vbd"}, 103, 0x0a, "1 51712 vbd"},
        {{"--vdev-disconnect", "-d", "1", "-i", "0", "-t", "vif"}, 104, 0x0a, "1 0 vif"},
        {{"--nw-create", "-i", "17"}, 113, 0x42, "17"},
        {{"--nw-create", "-i", "17", "-a"}, 121, 0x42, "17"},
        {{"--nw-create", "-i", "17", "-m"}, 122, 0x42, "17"},
        {{"--nw-add-vif", "-n", "17", "-v", "3"}, 116, 0x42, "17 3"},
        {{"--nw-rm-vif", "-n", "17", "-v", "3"}, 117, 0x42, "17 3"},
        {{"--nw-set-filter", "-i", "17", "-f", "on"}, 123, 0x42, "17 on"},
        {{"--nw-set-physnetif", "-n", "1", "-i", "eth1"}, 124, 0x42, "1 eth1"},
        {{"--nw-set-sfcnetif", "-n", "1", "-i", "eth2"}, 125, 0x42, "1 eth2"},
        {{"--nw-dump-fwtable", "-n", "1"}, 126, 0x42, "1"},
        {{"--zk-setids", "-m", "a", "-b", "b", "-c", "c"}, 149, 0x42, "a b c"},
        {{"--zk-rmpath", "-m", "0a0b", "-p", "2"}, 151, 0x42, "2 0a0b"},
        {{"--zk-addpath", "-m", "0a0b", "-v", "4"}, 152, 0x42, "4 0a0b"},
        {{"--zk-stats", "-a", "1"}, 160, 0x42, "1"},
        {{"--zk-setstats", "-b", "3", "-m", "0a", "-t", "5"}, 162, 0x42, "3 0a 5"},
        {{"--set_ctrl_opts", "-i", "1", "-m", "2048", "-n", "1,2"}, 180, 0x22, "1|||2048||1,2"},
        {{"--cons-adj-loglvl", "-u", "5"}, 181, 0x22, "-1 5 -1"},
        {{"--livepatch-upload", "-n", "p", "-i", "9"}, 182, 0x22, "p 9"},
        {{"--livepatch-get", "-n", "p"}, 183, 0x22, "p"},
        {{"--livepatch-action", "-n", "p", "-a", "revert"}, 184, 0x22, "p revert 0"},
        {{"--add-dk", "-i", "3", "-m", "0a0b0c0d0e0f"}, 186, 0x22, "3 0a0b0c0d0e0f"},
        {{"--print-stats"}, 0, 0x0a, nullptr},
        // global options may follow a command without sub-options or a single-read one
        {{"--zkcons-read", "-d", "1", "--cid", "3"}, 59, 0x0a, "1"},
    };
    for (const auto &c : cases)
        expect_frame(c);
}

// Pins the text that accepted commands print. Rows with an extra -x show that an unknown
// sub-option does not stop a command whose required values are present, whether or not a hint is
// printed.
TEST(CommandTable, PrintedLines)
{
    // The printed order can differ from the sent one: --zk-setids prints "c b a " here, while the
    // same arguments are sent as "a b c" in the table above.
    struct Case {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--zkcons-read", "-d", "1"}, "zkcons-read: 1\n"},
        {{"--zkcons-write", "-d", "1", "-m", "ls"}, "zkcons-write: 1 ls\n"},
        {{"--zkstore-write", "-p", "/a", "-v", "1"}, "zkstore-write: /a 1\n"},
        {{"--zkstore-read", "-p", "/a"}, "zkstore-read: /a\n"},
        {{"--mod-create", "-n", "k", "-v", "1", "-s", "2", "-c", "c"}, "Module create k\n"},
        {{"--vm-create", "-i", "0"},
         "VM Domain create kidx: 0, ridx: -1, mem: 256MB, cpus: 1 poolid: -1 max_mem: 256MB type:pv mempolicy:-1\n"},
        {{"--hvm-create", "-i", "0", "-b", "b"},
         "VM Domain create kidx: 0, ridx: -1, mem: 256MB, cpus: 1 poolid: -1 max_mem: 256MB bios:b\n"},
        {{"--add-vif", "-d", "2", "-x"}, "Add network interface to dom: 2 network: 0 mac: 0:0:0:0:0:0\n"},
        {{"--cpupool", "-o", "info", "-p", "2"}, "cpupool 3 2 0 0 0 \n"},
        {{"--set-target", "-d", "1", "-t", "2", "-a", "x"}, "Set target: domain=1 target=2 dmargs=x\n"},
        {{"--vdev-remove", "-d", "1", "-i", "2", "-t", "vbd"}, "Remove virtual device: 1 2 vbd\n"},
        {{"--vdev-disconnect", "-d", "1", "-i", "2", "-t", "vbd"}, "Disconnect virtual device: 1 2 vbd\n"},
        {{"--zk-setids", "-m", "a", "-b", "b", "-c", "c"}, "c b a \n"},
        {{"--set_ctrl_opts", "-i", "1"}, "ctrl_kidx:1 ctrl_ridx: ctrl_vcpus:, ctrl_mem:, ctrl_aoelun: ctrl_nws:\n"},
        {{"--add-dk", "-i", "1", "-m", "2"}, "add-dk: main\n"},
        {{"--nw-add-vif", "-x", "-n", "1", "-v", "2"}, "Unrecognized option -x\n"},
        {{"--zkcons-write", "-x", "-d", "1", "-m", "a"},
         "Specify domain id and message with -d and -m options respectively\nzkcons-write: 1 a\n"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows behind it.
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.rc, RAWCTL_CONTINUE) << c.args[0];
        EXPECT_EQ(p.out, c.out) << c.args[0];
    }
}

// Missing or unusable values must be refused with the text in the row, compared byte for byte
// including spaces and newlines. Rewording a message therefore means changing its row.
TEST(CommandTable, UsageErrors)
{
    // An empty value counts as missing, as the second row shows with an empty path. The refusal
    // can also be silent: --zkcons-write without -m prints nothing, yet must still return an
    // error. For --zk-control, "ab" is too short and 1001 characters are too many.
    struct Case {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--zkstore-list"}, "need to specify path with -p option\n"},
        {{"--zkstore-list", "-p", ""}, "need to specify path with -p option\n"},
        {{"--zkstore-read"}, "need to specify path with -p option\n"},
        {{"--zkstore-write", "-p", "/a"}, "specify value and path with -p and -v options\n"},
        {{"--zkcons-write", "-m", "x"}, "specify domain id with -d option\n"},
        {{"--zkcons-write", "-d", "1"}, ""},
        {{"--zkcons-read"}, "need to specify domain with -d option\n"},
        {{"--add-vif"}, "Specify domain id with option -d\n"},
        {{"--vdev-remove", "-d", "1"}, "Specify domain, devid and type with -d, -i and -t options respectively\n"},
        {{"--vm-create"}, "You need to specify kernel modidx with -i option\n"},
        {{"--hvm-create", "-i", "1"}, "You need to specifybios with -b option\n"},
        {{"--vm-create", "-i", "1", "-n", "a b"}, "VM name cannot contain spaces\n"},
        {{"--set-target", "-t", "1"}, "You need to specify stubdom domid with -d option\n"},
        {{"--set-target", "-d", "1"}, "You need to specify hvm target domid with -t option\n"},
        {{"--mod-create", "-v", "1"},
         "specify module name, size, cmdline and vaddrwith -n, -s, -c and -v respectively\n"},
        {{"--vcpu-pin", "-d", "1"}, "Specify domain, vcpu and cpu with -d, -v and -c options respectively\n"},
        {{"--zk-control", "-g", "abc", "-s", "abc"},
         "Specify one -g (get) or -s (set control options) and one string of controls as second argument\n"},
        {{"--zk-control", "-g", "ab"},
         "Error in options, specify one -g (get) or -s (set control options) and one string of controls as "
         "second argument\n"},
        {{"--zk-control", "-g", std::string(1001, 'c')},
         "Error: too long control option string, must be maximum of 1000 chars\n"},
        {{"--cpupool", "-o", "null"},
         "Specify cpupool operation with option -o\nAvailable cpuops are:\nlist\ncreate\ndestroy\ninfo\naddcpu\n"
         "rmcpu\nmvdomain\nfreeinfo\n"},
        {{"--cpupool", "-o", "destroy"}, "You must specify poolid with option -p\n"},
        {{"--cpupool", "-o", "rmcpu", "-p", "1"},
         "You must specify poolid and cpuid with options -p and -c respectively\n"},
        {{"--cpupool", "-o", "mvdomain", "-p", "1"},
         "You must specify poolid and domid with options -p and -d respectively\n"},
        {{"--nw-create"}, "Specify netid with -i option\n"},
        {{"--nw-create", "-i", "1", "-a", "-m"}, "The network cannot be both storage and mgt\n"},
        {{"--nw-rm-vif", "-n", "1"}, "specify netid and vifid with -n and -v options\n"},
        {{"--nw-set-filter", "-i", "1"}, "Specify netid with -i and filter with -f option\n"},
        {{"--nw-set-sfcnetif", "-n", "1"}, "Specify netid with -n and netif with -i option\n"},
        {{"--nw-dump-fwtable"}, "Specify netid with -n option\n"},
        {{"--zk-setids", "-m", "1"}, "specify zkgroupid, bladeid and chassisid with -m, -b and -c respectively\n"},
        {{"--zk-rmpath", "-m", "1"}, "specify pathid and zkmac with -p and -m options\n"},
        {{"--zk-addpath", "-v", "1"}, "specify vifid and zkmac with -v and -m options\n"},
        {{"--zk-stats"}, "specify bitmap with -a \n"},
        {{"--zk-setstats", "-b", "1"}, "specify bitmap and zkmac with -b and -m options as well as the interval -t \n"},
        {{"--livepatch-upload", "-n", "p"}, "specify name and memregid with -n and -i options\n"},
        {{"--livepatch-get"}, "specify name with -n option\n"},
        {{"--livepatch-action", "-n", "p"}, "specify name and action with -n and -a options\n"},
        {{"--livepatch-action", "-n", "p", "-a", "undo"}, "unrecognized action undo\n"},
        {{"--add-dk", "-i", "1", "-x"},
         "Specify dkmac and dkid with -m and -i options respectively\nResult:\nfailed\n"},
        {{"--add-dk", "-i", "1"}, "Specify dkmac and dkid with -m and -i options respectively\nResult:\nfailed\n"},
        {{"--zkmac", "0a:1b:2c", "--vm-list"}, "Invalid MAC address: 0a:1b:2c\n"},
        {{"--key", std::string(256, 'k'), "--vm-list"}, "--key: a key is at most 255 bytes long\n"},
        {{"--rdma-push", "/nonexistent/file"}, "error reading file:0\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        // The missing file is the one row that is not a usage error: its command line is well
        // formed and reading is what fails, so it has its own status.
        int want = c.args[0] == "--rdma-push" ? RAWCTL_EIO : RAWCTL_EINVAL;
        EXPECT_EQ(p.rc, want) << c.args[0] << " " << p.out;
        EXPECT_EQ(p.out, c.out) << c.args[0];
    }
}

// The accepted side of the length limit; the table above refuses 1001 characters.
TEST(CommandLine, ControlTextOfExactly1000CharactersIsSent)
{
    std::string text(1000, 'c');
    // The temporary string behind c_str() lives until the whole call expression ends, so the
    // payload pointer stays valid throughout expect_frame. The limit applies to the typed text
    // alone: with the 7-character "setctl " and the NUL, 1008 bytes are sent.
    expect_frame({{"--zk-control", "-s", text}, 34, 0x22, ("setctl " + text).c_str()});
}

// Covers command lines that name no command: unknown options, letters with no meaning of their
// own, a global setting standing alone and an empty line. They share one status and one message.
TEST(CommandLine, UnknownOptionsAndLettersWithoutCommand)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option"}, {"-x"}, {"-1"}, {"-A"}, {"-z"}, {"-b", "1"}, {"--cid", "3"}, {},
    };
    // This args hides the file-level vector that parse overwrites. parse receives a copy, so the
    // row is still intact when the message is built.
    for (const auto &args : cases) {
        Parsed p = parse(args);
        // The last row is empty, so args[0] must not be read for it.
        EXPECT_EQ(p.rc, RAWCTL_EBADCMD) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(p.err, "Command not recognized. Use -h to print the commands.\n");
    }
}

// Help ends the run with RAWCTL_OK instead of RAWCTL_CONTINUE, which tells the caller that there
// is nothing to send. Standard output must stay empty.
TEST(CommandLine, HelpGoesToStandardError)
{
    Parsed p = parse({"--help"});
    EXPECT_EQ(p.rc, RAWCTL_OK);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("--zkcons-write"), std::string::npos);
    EXPECT_EQ(parse({"-h"}).rc, RAWCTL_OK);
}

// Adding or removing a long option requires changing this number, a reminder to update the tables
// too.
TEST(CommandLine, HasAllLongOptions) { EXPECT_EQ(rawctl_long_option_count(), 102u); }

// Settings are placed before the command and must survive until it has been parsed. The string
// settings are read while the arguments of this parse are still alive.
TEST(CommandLine, GlobalSettings)
{
    parse({"--cid", "70000", "--key", "k1", "-i", "veth9", "-t", "3", "--eoip", "-C", "/x.conf", "--vm-list"});
    // 70000 does not fit in 16 bits, so storing the channel in a narrower type would show up here
    // as 4464.
    EXPECT_EQ(channel_id, 70000);
    EXPECT_TRUE(opt_cid);
    EXPECT_STREQ(opt_key, "k1");
    EXPECT_STREQ(rawctl_ifname, "veth9");
    EXPECT_TRUE(opt_ifname);
    EXPECT_EQ(rawctl_timeout, 3);
    EXPECT_TRUE(use_ip_encaps);
}

// Accepts twelve hex digits in either case, with an optional 0x or leading blanks, or six groups
// separated by colons.
TEST(CommandLine, TargetMac)
{
    // Options take effect in the order typed. After --zkmac, -v 3 turns the last byte 0x50 into
    // 0x53; before it, the address replaces what -v had set. Alone, -v 258 is 0x0102 and fills the
    // last two bytes with 01 02.
    struct Case {
        std::vector<std::string> args;
        uint8_t mac[6];
    } cases[] = {
        {{"--zkmac", "0a1b2c3d4e5f"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {{"--zkmac", "0x0a1b2c3d4e5f"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {{"--zkmac", "  0A1B2C3D4E5F"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {{"--zkmac", "0a:1b:2c:3d:4e:5f"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {{"--zkmac", "ffffffffffff"}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {{"--zkmac", "0a1b2c3d4e50", "-v", "3"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x53}},
        {{"-v", "3", "--zkmac", "0a1b2c3d4e50"}, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x50}},
        {{"-v", "258"}, {0, 0, 0, 0, 0x01, 0x02}},
    };
    for (const auto &c : cases) {
        // The row is const, so a copy receives the command that a parse needs to reach
        // RAWCTL_CONTINUE.
        auto args = c.args;
        args.push_back("--vm-list");
        Parsed p = parse(args);
        ASSERT_EQ(p.rc, RAWCTL_CONTINUE) << p.out;
        EXPECT_EQ(0, memcmp(zk_mac, c.mac, 6)) << c.args[1];
    }
}

// A destination that is not a whole address must not become the zero target, which goes out to
// every node; the run is refused before anything is built.
TEST(CommandLine, MalformedDestinationsAreUsageErrors)
{
    // Far longer than any address, so the length must be checked without cutting the text, and the
    // message must repeat it in full.
    const std::string long_text(5000, 'a');
    // The near misses matter most: eleven and thirteen digits, a trailing blank although leading
    // ones are accepted, 0x in front of the colon form, and five or seven groups. Both spellings
    // of the zero address are refused as well.
    const std::vector<std::string> bad = {"zz",
                                          "",
                                          long_text,
                                          "0a1b2c3d4e5f0",
                                          "0a1b2c3d4e5",
                                          "1f",
                                          "0x",
                                          "0a1b2c3d4e5f ",
                                          "0a1b2c3d4e5g",
                                          "a:b:c:d:e:f",
                                          "0a:1b:2c:3d:4e",
                                          "0a:1b:2c:3d:4e:5f:6",
                                          "0a::2c:3d:4e:5f",
                                          "123:1:1:1:1:1",
                                          "0x0a:1b:2c:3d:4e:5f",
                                          "000000000000",
                                          "00:00:00:00:00:00"};
    for (const auto &mac : bad) {
        // Each text is tried as the target of a command, as a ping destination, and as a ping
        // destination next to a valid --zkmac. The third shows that a good target does not make up
        // for a bad destination.
        for (const auto &args :
             std::vector<std::vector<std::string>>{{"--zkmac", mac, "--reboot"},
                                                   {"--ping", "-d", mac},
                                                   {"--zkmac", "0a0b0c0d0e0f", "--ping", "-d", mac}}) {
            Parsed p = parse(args);
            // Cut to 20 characters so that the 5000-character case does not flood the failure
            // output.
            EXPECT_EQ(p.rc, RAWCTL_EINVAL) << args[0] << " " << mac.substr(0, 20);
            EXPECT_EQ(p.out, "Invalid MAC address: " + mac + "\n") << mac.substr(0, 20);
            EXPECT_FALSE(ping_mac_set);
        }
        uint8_t out[6];
        // Texts made only of zeros and colons, and the empty one, are left out here, so this test
        // says nothing about what rawctl_parse_mac itself returns for them. Their refusal is
        // checked through the command line above.
        if (mac.find_first_not_of("0:") != std::string::npos)
            EXPECT_EQ(rawctl_parse_mac(mac.c_str(), out), -1) << mac.substr(0, 20);
    }
}

// One run sends one request: a second command would replace the op and mix both commands' class
// bits into the flags.
TEST(CommandLine, SecondCommandIsAUsageError)
{
    // Order must not matter, so --ping and --reboot appear both ways round. --print-stats has op
    // 0, so detecting an earlier command by a non-zero op would miss it. A bare -d after --vm-list
    // is a command of its own, and the abbreviated --vm-l must be recognized inside another
    // command's sub-options.
    const std::vector<std::vector<std::string>> cases = {
        {"--vm-list", "--nw-list"},
        {"--vm-destroy", "5", "--reboot"},
        {"--vm-list", "-d"},
        {"--zkcons-read", "-d", "1", "--reboot"},
        {"--reboot", "--ping", "-d", "0a0b0c0d0e0f"},
        {"--ping", "-d", "0a0b0c0d0e0f", "--reboot"},
        {"--print-stats", "--vm-list"},
        {"--timesync", "x", "--reboot"},
        // read as sub-options, the second command is still seen
        {"--vm-create", "-i", "0", "--reboot"},
        {"--zkstore-write", "-p", "/a", "-v", "1", "--vm-l"},
    };
    for (const auto &args : cases) {
        Parsed p = parse(args);
        EXPECT_EQ(p.rc, RAWCTL_EINVAL) << args[0] << " " << args.back() << " " << p.out;
        // Only the start of the message is fixed here, because the text after it may differ from
        // row to row.
        EXPECT_NE(p.out.find("One command per run: "), std::string::npos) << args[0] << " " << p.out;
    }
    // a value that merely looks like an option is no command
    expect_frame({{"--zkcons-write", "-d", "1", "-m", "--reboot"}, 58, 0x0a, "1 --reboot"});
}

// Values are sent as typed, so each number is checked whole before the frame is built.
TEST(CommandLine, NumbersAreCheckedForFormAndRange)
{
    // Rows sit on both sides of the limits: domain 65535 passes and 65536 fails, and a network id
    // may be 18446744073709551615 but a domain one above that must not wrap to 0. Channel ids are
    // signed, so -3 passes while 2147483648 exceeds an int. The --rdma-push rows name a file that
    // does not exist yet expect RAWCTL_EINVAL, which shows that the numbers are checked before the
    // file is read.
    struct Case {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{"--vm-destroy", "abc"}, RAWCTL_EINVAL},
        {{"--vm-destroy", "-1"}, RAWCTL_EINVAL},
        {{"--vm-destroy", "18446744073709551616"}, RAWCTL_EINVAL},
        {{"--vm-destroy", "5x"}, RAWCTL_EINVAL},
        {{"--vm-destroy", " 5"}, RAWCTL_EINVAL},
        {{"--vm-destroy", ""}, RAWCTL_EINVAL},
        {{"--vm-destroy", "65536"}, RAWCTL_EINVAL},
        {{"--vm-destroy", "65535"}, RAWCTL_CONTINUE},
        {{"--vm-shutdown", "0"}, RAWCTL_CONTINUE},
        {{"--nw-info", "18446744073709551615"}, RAWCTL_CONTINUE},
        {{"--memdump", "zz"}, RAWCTL_EINVAL},
        {{"--memdump", "2a"}, RAWCTL_CONTINUE},
        {{"--cid", "abc", "--vm-list"}, RAWCTL_EINVAL},
        {{"--cid", "2147483648", "--vm-list"}, RAWCTL_EINVAL},
        {{"--cid", "-3", "--vm-list"}, RAWCTL_CONTINUE},
        {{"-t", "abc", "--vm-list"}, RAWCTL_EINVAL},
        {{"-t", "-1", "--vm-list"}, RAWCTL_EINVAL},
        {{"-v", "65536", "--vm-list"}, RAWCTL_EINVAL},
        {{"-v", "x", "--vm-list"}, RAWCTL_EINVAL},
        {{"--ping", "-n", "-1", "-d", "0a0b0c0d0e0f"}, RAWCTL_EINVAL},
        {{"--ping", "-n", "4294967296", "-d", "0a0b0c0d0e0f"}, RAWCTL_EINVAL},
        {{"--ping", "-n", "1000001", "-d", "0a0b0c0d0e0f"}, RAWCTL_EINVAL},
        {{"--ping", "-n", "1000000", "-d", "0a0b0c0d0e0f"}, RAWCTL_CONTINUE},
        {{"--zkcons-read", "-d", "one"}, RAWCTL_EINVAL},
        {{"--zkcons-write", "-d", "-1", "-m", "x"}, RAWCTL_EINVAL},
        {{"--vm-create", "-i", "0", "-m", "lots"}, RAWCTL_EINVAL},
        {{"--vm-create", "-i", "0", "-r", "-2"}, RAWCTL_EINVAL},
        {{"--hvm-create", "-i", "k", "-b", "b"}, RAWCTL_EINVAL},
        {{"--cpupool", "-o", "info", "-p", "q"}, RAWCTL_EINVAL},
        {{"--nw-add-vif", "-n", "1", "-v", "-3"}, RAWCTL_EINVAL},
        {{"--zk-setids", "-m", "g", "-b", "1", "-c", "1"}, RAWCTL_EINVAL},
        {{"--zk-setids", "-m", "1", "-b", "10000", "-c", "1"}, RAWCTL_EINVAL},
        {{"--set_ctrl_opts", "-v", "two"}, RAWCTL_EINVAL},
        {{"--cons-adj-loglvl", "-l", "low"}, RAWCTL_EINVAL},
        {{"--livepatch-action", "-n", "p", "-a", "apply", "-t", "soon"}, RAWCTL_EINVAL},
        {{"--rdma-push", "/nonexistent/file", "-b", "zz"}, RAWCTL_EINVAL},
        {{"--rdma-push", "/nonexistent/file", "-m", "100000000"}, RAWCTL_EINVAL},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        Parsed p = parse(c.args);
        EXPECT_EQ(p.rc, c.rc) << what << p.out;
        // rfind with position 0 can match only at the start, so this is a prefix test: a refusal
        // must open with "Invalid ".
        if (c.rc == RAWCTL_EINVAL)
            EXPECT_EQ(p.out.rfind("Invalid ", 0), 0u) << what << p.out;
    }
    // One message is checked in full, including the option name, the rejected text and the
    // permitted range. The null txbuf afterwards shows that a refused command leaves no frame
    // behind.
    Parsed p = parse({"--vm-destroy", "abc"});
    EXPECT_EQ(p.out, "Invalid domain id for --vm-destroy: abc (a decimal number from 0 to 65535)\n");
    EXPECT_EQ(txbuf, nullptr);
}

// A ping is reported through its own settings and not through an op. The unknown -x passes without
// output here, unlike in --nw-add-vif, which prints a line about it.
TEST(CommandLine, PingSettings)
{
    Parsed p = parse({"--ping", "-d", "0a0b0c0d0e0f", "-n", "3", "-x"});
    ASSERT_EQ(p.rc, RAWCTL_CONTINUE);
    EXPECT_TRUE(ping_cmd);
    EXPECT_TRUE(ping_mac_set);
    EXPECT_EQ(nr_pings, 3u);
    // The first address byte is the most significant one in the number, so the constant reads like
    // the typed text.
    EXPECT_EQ(mac_to_u64(zkmgt_ping_mac), 0x0a0b0c0d0e0full);
    ASSERT_NE(zkmgt_pings, nullptr);
    EXPECT_EQ(p.out, "");
}

// The payload is the typed text, a space, the current time in hex and a NUL.
TEST(CommandLine, TimeSyncPayload)
{
    // The time cannot be predicted, so it is bracketed: one reading before the parse and one after
    // it must enclose the value sent.
    int64_t before = rawctl_now();
    Parsed p = parse({"--timesync", "hello"});
    ASSERT_EQ(p.rc, RAWCTL_CONTINUE);
    EXPECT_EQ(req_op, 100);
    EXPECT_EQ(req_flags, 0xc2);
    std::string text = payload();
    ASSERT_EQ(text.back(), '\0');
    ASSERT_EQ(text.rfind("hello ", 0), 0u);
    // Skips the six characters of "hello "; the NUL ends the number.
    long long t = strtoll(text.c_str() + 6, nullptr, 16);
    EXPECT_GE(t, before);
    EXPECT_LE(t, rawctl_now());
}

// Uses real temporary files, since parsing --rdma-push already loads the file into push_buf.
TEST(CommandLine, PushReadsTheFileAndItsSettings)
{
    char tmpl[] = "/tmp/rawctl_push_XXXXXX";
    // mkstemp replaces the X characters in the array itself, so tmpl holds the real path from here
    // on.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // 10000 bytes need at least three reads of up to 4096 (4096, 4096 and 1808), so the offset
    // arithmetic of the read loop is exercised.
    std::string data(10000, 'z');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    // Address and region are read as hex without a prefix: 1000 becomes 0x1000, not one thousand.
    Parsed p = parse({"--rdma-push", tmpl, "-b", "1000", "-m", "2a"});
    ASSERT_EQ(p.rc, RAWCTL_CONTINUE) << p.out;
    EXPECT_EQ(push_size, 10000u);
    EXPECT_EQ(push_addr, 0x1000u);
    EXPECT_EQ(push_region, 0x2au);
    EXPECT_EQ(0, memcmp(push_buf + ZK_PUSH_HDR_LEN, data.data(), data.size()));
    // Without -b and -m the defaults must return, which also shows that the values of the previous
    // parse were reset.
    p = parse({"--rdma-push", tmpl});
    EXPECT_EQ(push_addr, 0xbadf00du);
    EXPECT_EQ(push_region, 0xdeadbabeu);
    unlink(tmpl);

    // An empty file is refused like a missing one: its size of 0 skips the read loop, so the byte
    // count in the message stays 0.
    char empty[] = "/tmp/rawctl_push_XXXXXX";
    fd = mkstemp(empty);
    close(fd);
    p = parse({"--rdma-push", empty});
    EXPECT_EQ(p.rc, RAWCTL_EIO);
    EXPECT_EQ(p.out, "error reading file:0\n");
    unlink(empty);
}

// 0xCBF43926 is the well-known check value of CRC-32 for the digits 1 to 9. The null buffer is
// allowed because a zero length returns before anything is read.
TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crc32((const uint8_t *)"abc", 3), 0x352441C2u);
    EXPECT_EQ(crc32((const uint8_t *)"123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

// A process exit status keeps only the low eight bits, so 256, -256, 512 and 0x10000 would
// otherwise look like success. A value whose low byte is already non-zero, such as -5 (251 in
// eight bits), is passed through unchanged.
TEST(Exit, FailureStatusStaysNonZeroInEightBits)
{
    for (int r : {1, -1, 255, 256, -256, 512, 0x10000, -22}) {
        int s = rawctl_failure_status(r);
        EXPECT_NE(s & 0xff, 0) << r;
    }
    EXPECT_EQ(rawctl_failure_status(-5), -5);
}

// Twenty bytes give one full row and one of four, which covers the padding of a short row.
TEST(HexDump, RowsOfSixteen)
{
    uint8_t data[20];
    // The values run from 0x41 to 0x54, the letters A to T. Byte 3 is then made a space, which the
    // text column must show as a dot.
    for (int i = 0; i < 20; i++)
        data[i] = (uint8_t)(0x41 + i);
    data[3] = 0x20;
    testing::internal::CaptureStderr();
    rawctl_hexdump(data, sizeof(data));
    std::string err = testing::internal::GetCapturedStderr();
    size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string row1 = err.substr(0, nl), row2 = err.substr(nl + 1);
    // Comparison starts at the colon, so whatever label precedes it is not fixed by this test. The
    // second row pads twelve spaces in each column and keeps its newline, which shows that nothing
    // follows it.
    size_t colon1 = row1.find(':'), colon2 = row2.find(':');
    EXPECT_EQ(row1.substr(colon1), ": 41 42 43 20 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABC.EFGHIJKLMNOP");
    EXPECT_EQ(row2.substr(colon2), ": 51 52 53 54" + std::string(12, ' ') + " QRST" + std::string(12, ' ') + "\n");
}

} // namespace
