// Thin wrappers around file, socket and I/O system calls. Each logs its own
// failure ("error: <fn>(): <call>: <strerror>") and returns a plain result.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

int fd_open(const char *path, int flags, mode_t mode);
int fd_openat(int dirfd, const char *path, int flags, mode_t mode);
int fd_close(int fd); /* fd must be >= 0 */
int fd_truncate(int fd, uint64_t length);
/* blocking > 0 clears O_NONBLOCK, otherwise sets it; -1 F_GETFL failed, -2 F_SETFL failed */
int fd_blocking(int fd, int blocking);

int so_buf(int sock, int tx, int kbytes);
int so_lowat(int sock, int tx, int bytes);
int so_timeo(int sock, int tx, int seconds);
int so_linger(int sock, int on, int seconds);
/* -1..-4: the step (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT) that failed */
int tcp_keepalive(int sock, int idle, int interval, int count);
/* IPv4 listening socket on addr:port; backlog <= 0 means 128 */
int tcp_listen(const char *addr, int port, int backlog);
/* addr: buffer of at least 16 bytes for the peer's dotted address */
int tcp_accept(int lsock, char *addr, int *port);

/* Whole-buffer transfers; an interrupted call is repeated only when nointr > 0.
 * buf_rx returns 0 at end of file before len bytes arrived. */
ssize_t buf_rx(int fd, void *buf, size_t len, int nointr);
ssize_t buf_tx(int fd, const void *buf, size_t len, int nointr);
/* Gathering write of cnt > 0 buffers; the array is advanced in place after a
 * partial write. Returns the total length. */
ssize_t iov_tx(int fd, struct iovec *iov, int cnt, int nointr);
