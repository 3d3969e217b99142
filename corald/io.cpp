// Thin wrappers around file, socket and I/O system calls.
#include "io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "syslog.h"

int fd_open(const char *path, int flags, mode_t mode)
{
	// Only an interrupted call is repeated, with a warning; another errno is logged as an error
	// and ends the loop with -1.
	for (;;) {
		int fd = open(path, flags, mode);
		if (fd >= 0)
			return fd;
		if (errno != EINTR) {
			log_error("open(%s): %s", path, strerror(errno));
			return -1;
		}
		log_warn("open(%s): %s", path, strerror(errno));
	}
}

int fd_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	for (;;) {
		int fd = openat(dirfd, path, flags, mode);
		if (fd >= 0)
			return fd;
		if (errno != EINTR) {
			log_error("openat(%s): %s", path, strerror(errno));
			return -1;
		}
		log_warn("openat(%s): %s", path, strerror(errno));
	}
}

int fd_close(int fd)
{
	ZK_ASSERT(fd >= 0);
	for (;;) {
		if (close(fd) == 0)
			return 0;
		if (errno != EINTR) {
			log_error("close(%d): %s", fd, strerror(errno));
			return -1;
		}
		log_warn("close(%d): %s", fd, strerror(errno));
	}
}

int fd_truncate(int fd, uint64_t length)
{
	for (;;) {
		if (ftruncate(fd, (off_t)length) == 0)
			return 0;
		if (errno != EINTR) {
			log_error("ftruncate(%d, %llu): %s", fd, (unsigned long long)length, strerror(errno));
			return -1;
		}
		log_warn("ftruncate(%d, %llu): %s", fd, (unsigned long long)length, strerror(errno));
	}
}

int fd_blocking(int fd, int blocking)
{
	// The flags are read before they are written because F_SETFL replaces the whole set: writing
	// O_NONBLOCK alone would clear others such as O_APPEND.
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0) {
		log_error("fcntl(F_GETFL): %s", strerror(errno));
		return -1;
	}
	fl = blocking > 0 ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
	if (fcntl(fd, F_SETFL, fl) < 0) {
		log_error("fcntl(F_SETFL): %s", strerror(errno));
		return -2;
	}
	return 0;
}

int so_buf(int sock, int tx, int kbytes)
{
	// The caller's unit is KiB, so 64 asks for 65536 bytes. The product must fit an int, which
	// limits kbytes to 2097151. Linux treats the request as a hint and caps it at a system limit.
	int bytes = kbytes * 1024;
	if (setsockopt(sock, SOL_SOCKET, tx > 0 ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof(bytes)) < 0) {
		log_error("setsockopt(SO_%sBUF, %d): %s", tx > 0 ? "SND" : "RCV", bytes, strerror(errno));
		return -1;
	}
	return 0;
}

int so_lowat(int sock, int tx, int bytes)
{
	if (setsockopt(sock, SOL_SOCKET, tx > 0 ? SO_SNDLOWAT : SO_RCVLOWAT, &bytes, sizeof(bytes)) < 0) {
		log_error("setsockopt(SO_%sLOWAT, %d): %s", tx > 0 ? "SND" : "RCV", bytes, strerror(errno));
		return -1;
	}
	return 0;
}

int so_timeo(int sock, int tx, int seconds)
{
	// Zero seconds means no time-out at all, so a blocking call may then wait forever.
	struct timeval tv = {seconds, 0};
	if (setsockopt(sock, SOL_SOCKET, tx > 0 ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
		log_error("setsockopt(SO_%sTIMEO, %d): %s", tx > 0 ? "SND" : "RCV", seconds, strerror(errno));
		return -1;
	}
	return 0;
}

int so_linger(int sock, int on, int seconds)
{
	// With on set and 0 seconds, close() drops unsent data and resets the connection; with a
	// positive value it may block for up to that many seconds while data drains.
	struct linger l = {on, seconds};
	if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) < 0) {
		log_error("setsockopt(SO_LINGER, %d, %d): %s", on, seconds, strerror(errno));
		return -1;
	}
	return 0;
}

int tcp_keepalive(int sock, int idle, int interval, int count)
{
	int on = 1;
	if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
		log_error("setsockopt(SO_KEEPALIVE): %s", strerror(errno));
		return -1;
	}
	// A silent peer is given up after about idle + interval * count seconds: 60, 10 and 5 give
	// 110. Options set before a failing step stay set on the socket.
	if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) < 0) {
		log_error("setsockopt(TCP_KEEPIDLE): %s", strerror(errno));
		return -2;
	}
	if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) < 0) {
		log_error("setsockopt(TCP_KEEPINTVL): %s", strerror(errno));
		return -3;
	}
	if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) < 0) {
		log_error("setsockopt(TCP_KEEPCNT): %s", strerror(errno));
		return -4;
	}
	return 0;
}

int tcp_listen(const char *addr, int port, int backlog)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0) {
		log_error("socket(): %s", strerror(errno));
		return -1;
	}
	int on = 1;
	// Must come before bind(): it lets a restarted daemon take the port while old connections
	// linger in TIME_WAIT.
	if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
		log_error("setsockopt(SO_REUSEADDR): %s", strerror(errno));
		fd_close(s);
		return -1;
	}
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons((uint16_t)port);
	// inet_aton() takes numeric addresses only, returns 0 on failure and does not report through
	// errno, hence the message without strerror().
	if (inet_aton(addr, &sin.sin_addr) == 0) {
		log_error("inet_aton(%s): failed", addr);
		fd_close(s);
		return -1;
	}
	if (bind(s, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
		log_error("bind(%s:%d): %s", addr, port, strerror(errno));
		fd_close(s);
		return -1;
	}
	if (listen(s, backlog > 0 ? backlog : 128) < 0) {
		log_error("listen(): %s", strerror(errno));
		fd_close(s);
		return -1;
	}
	return s;
}

int tcp_accept(int lsock, char *addr, int *port)
{
	struct sockaddr_in sin;
	socklen_t len;
	int s;
	for (;;) {
		// accept() overwrites len with the size of the peer's address, so it is set afresh for
		// every attempt.
		len = sizeof(sin);
		s = accept(lsock, (struct sockaddr *)&sin, &len);
		if (s >= 0)
			break;
		if (errno != EINTR) {
			log_error("accept(): %s", strerror(errno));
			return -1;
		}
		log_warn("accept(): %s", strerror(errno));
	}
	if (inet_ntop(AF_INET, &sin.sin_addr, addr, 16) == NULL) {
		log_error("inet_ntop(): %s", strerror(errno));
		fd_close(s);
		return -1;
	}
	*port = ntohs(sin.sin_port);
	int on = 1;
	// Turns off Nagle's algorithm, so that small writes leave without waiting for earlier data to
	// be acknowledged. A failure here costs the connection.
	if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
		log_error("setsockopt(TCP_NODELAY): %s", strerror(errno));
		fd_close(s);
		return -1;
	}
	return s;
}

ssize_t buf_rx(int fd, void *buf, size_t len, int nointr)
{
	// A failure or end of file after some bytes arrived does not report how many, though they are
	// already in buf. A len of 0 returns 0 without reading, the same value as end of file.
	size_t done = 0;
	while (done < len) {
		ssize_t n = read(fd, (char *)buf + done, len - done);
		if (n > 0) {
			done += (size_t)n;
			continue;
		}
		if (n == 0) {
			log_error("read(%zu): EOF", len - done);
			return 0;
		}
		if (errno == EINTR && nointr > 0)
			continue;
		log_error("read(%zu): %s", len - done, strerror(errno));
		return -1;
	}
	return (ssize_t)len;
}

ssize_t buf_tx(int fd, const void *buf, size_t len, int nointr)
{
	ZK_ASSERT(len > 0);
	size_t done = 0;
	while (done < len) {
		ssize_t n = write(fd, (const char *)buf + done, len - done);
		if (n < 0) {
			if (errno == EINTR && nointr > 0)
				continue;
			log_error("write(%zu): %s", len - done, strerror(errno));
			return -1;
		}
		// A write() that took nothing would keep this loop spinning forever, so zero progress
		// stops the program here.
		ZK_ASSERT(n > 0 && (size_t)n <= len - done);
		done += (size_t)n;
	}
	return (ssize_t)len;
}

ssize_t iov_tx(int fd, struct iovec *iov, int cnt, int nointr)
{
	ZK_ASSERT(cnt > 0);
	size_t total = 0;
	for (int i = 0; i < cnt; i++)
		total += iov[i].iov_len;
	// left counts the unsent bytes over all buffers and alone ends the loop; if every buffer is
	// empty nothing is written and 0 is returned.
	size_t left = total;
	while (left > 0) {
		ssize_t n = writev(fd, iov, cnt);
		if (n < 0) {
			if (errno == EINTR && nointr > 0)
				continue;
			log_error("writev(%zu/%d): %s", left, cnt, strerror(errno));
			return -1;
		}
		ZK_ASSERT(n > 0 && (size_t)n <= left);
		left -= (size_t)n;
		if (left == 0)
			break;
		zklog(LOG_NOTICE, "notice: %s(): PARTIAL writev(): %zd/%zu%s", __func__, n, left, "");
		size_t skip = (size_t)n;
		// Steps over the buffers that went out whole. With lengths 10, 20, 30 and n = 15, the
		// first is dropped and skip becomes 5; the second then starts 5 bytes in with 15 left. The
		// >= also drops empty buffers on the way.
		while (cnt > 0 && skip >= iov->iov_len) {
			skip -= iov->iov_len;
			iov++;
			cnt--;
		}
		// left > 0 guarantees that iov still points at a buffer with unsent bytes.
		iov->iov_base = (char *)iov->iov_base + skip;
		iov->iov_len -= skip;
	}
	return (ssize_t)total;
}
