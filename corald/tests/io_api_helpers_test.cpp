// File and socket helpers: whole-buffer transfers, end of file, blocking mode, listening and
// accepting, and the failure lines they log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io.h"
#include "syslog.h"

namespace {

// Global, because the log hook is a plain function without an argument for context.
std::vector<std::string> g_log;
void hook(int, const char *line) { g_log.push_back(line); }

// Collects log lines for as long as it lives. The hook and the list are shared, so only one object
// should exist at a time: a second one would clear the lines of the first, and its end would
// unhook both.
struct LogCapture {
	LogCapture()
	{
		g_log.clear();
		zklog_set_hook(hook);
	}
	~LogCapture() { zklog_set_hook(NULL); }
	bool has(const std::string &s) const
	{
		for (const auto &l : g_log)
			if (l.find(s) != std::string::npos)
				return true;
		return false;
	}
};

// Four of the ten bytes arrive and the next read, for the other six, meets the end. The result is
// 0 and not 4, so a caller can't mistake a short transfer for data.
TEST(IoHelpers, ReadToEndOfFileReportsWhatIsMissing)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(buf_tx(p[1], "abcd", 4, 1), 4);
	// The write end must be closed before reading; with it open, the read would wait for more and
	// never see the end of file.
	fd_close(p[1]);
	LogCapture log;
	char buf[10];
	EXPECT_EQ(buf_rx(p[0], buf, 10, 1), 0);
	EXPECT_TRUE(log.has("error: buf_rx(): read(6): EOF")) << (g_log.empty() ? "" : g_log[0]);
	fd_close(p[0]);
}

// The lengths 3, 5 and 7 add up to 15, and the output buffer is zeroed and one byte larger, so the
// joined text is terminated.
TEST(IoHelpers, GatheringWriteSendsEveryBuffer)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	char a[] = "abc", b[] = "defgh", c[] = "ijklmno";
	struct iovec iov[3] = {{a, 3}, {b, 5}, {c, 7}};
	EXPECT_EQ(iov_tx(p[1], iov, 3, 1), 15);
	char out[16] = {};
	EXPECT_EQ(buf_rx(p[0], out, 15, 1), 15);
	EXPECT_STREQ(out, "abcdefghijklmno");
	fd_close(p[0]);
	fd_close(p[1]);
}

TEST(IoHelpers, WriteToAClosedPipeFails)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	fd_close(p[0]);
	// Without this the write would raise SIGPIPE and end the test process before any error is
	// returned. The setting stays in force for the tests that follow.
	signal(SIGPIPE, SIG_IGN);
	LogCapture log;
	EXPECT_EQ(buf_tx(p[1], "x", 1, 1), -1);
	EXPECT_TRUE(log.has("error: buf_tx(): write(1): Broken pipe"));
	fd_close(p[1]);
}

// Setting the mode through F_SETFL replaces all status flags at once, so the old ones must be read
// and kept. O_APPEND is there to show if they get lost.
TEST(IoHelpers, BlockingModeKeepsOtherFlags)
{
	int fd = fd_open("/dev/null", O_WRONLY | O_APPEND, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fd_blocking(fd, 0), 0);
	EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
	ASSERT_EQ(fd_blocking(fd, 1), 0);
	EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
	fd_close(fd);
	LogCapture log;
	// The descriptor was closed just above, so reading its flags is what fails.
	EXPECT_EQ(fd_blocking(fd, 1), -1);
	EXPECT_TRUE(log.has("fcntl(F_GETFL): Bad file descriptor"));
}

TEST(IoHelpers, OpenFailureIsLogged)
{
	LogCapture log;
	EXPECT_EQ(fd_open("/nonexistent/x", O_RDONLY, 0), -1);
	EXPECT_TRUE(log.has("error: fd_open(): open(/nonexistent/x): No such file or directory"));
}

// Runs listener, client and accepted socket in one thread. That works because the kernel finishes
// the connection into the listener's backlog before tcp_accept is called.
TEST(IoHelpers, ListenAcceptAndOptions)
{
	LogCapture log;
	// Only numeric addresses are taken; a host name is not resolved.
	EXPECT_EQ(tcp_listen("localhost", 0, 0), -1);
	EXPECT_TRUE(log.has("inet_aton(localhost): failed"));
	// Port 0 lets the kernel pick a free port, which getsockname then reports.
	int l = tcp_listen("127.0.0.1", 0, 0);
	ASSERT_GE(l, 0);
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	ASSERT_EQ(getsockname(l, (struct sockaddr *)&sin, &len), 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_EQ(connect(c, (struct sockaddr *)&sin, sizeof(sin)), 0);
	char addr[16];
	int port = 0;
	int s = tcp_accept(l, addr, &port);
	ASSERT_GE(s, 0);
	EXPECT_STREQ(addr, "127.0.0.1");
	EXPECT_GT(port, 0);
	EXPECT_EQ(tcp_keepalive(s, 30, 5, 3), 0);
	EXPECT_EQ(so_linger(s, 1, 2), 0);
	EXPECT_EQ(so_timeo(s, 1, 3), 0);
	EXPECT_EQ(so_buf(s, 0, 64), 0);
	int rcv = 0;
	len = sizeof(rcv);
	getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
	// The size is given in units of 1024 bytes. It is compared with "at least" because Linux
	// reports a larger buffer than was asked for.
	EXPECT_GE(rcv, 64 * 1024);
	// a second listener on the same port fails at bind and leaves nothing open
	EXPECT_EQ(tcp_listen("127.0.0.1", ntohs(sin.sin_port), 0), -1);
	EXPECT_TRUE(log.has("bind(127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + ")"));
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// A pipe is not a socket, so setting the option must fail.
	EXPECT_EQ(tcp_keepalive(p[0], 1, 1, 1), -1);
	fd_close(p[0]);
	fd_close(p[1]);
	fd_close(s);
	fd_close(c);
	fd_close(l);
}

} // namespace
