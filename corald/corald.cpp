// corald: the node agent daemon. Reads its configuration, detaches, writes its
// pid file, brings its modules up, runs the event loop until SIGINT or SIGTERM
// and takes the modules down again.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "api.h"
#include "config.h"
#include "io.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"

static void usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-dh] [-C config]\n", prog);
	exit(1);
}

/* The pid file stays open and locked for the daemon's life: the lock tells a second instance that
 * this one runs, and only the holder of the lock removes the file at exit. It is locked before
 * the daemon detaches, so that a refused start ends with status 1 at the terminal; the lock
 * belongs to the open file, which the detached process keeps. */
static int pid_fd = -1;

static int lock_pid_file(void)
{
	/* no O_TRUNC before the lock: a running instance's file is left as it is */
	int fd = fd_open(cfg_pid_file, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
		if (errno == EWOULDBLOCK)
			fprintf(stderr, "error: %s is locked: another corald is running\n", cfg_pid_file);
		else
			fprintf(stderr, "error: flock(%s): %s\n", cfg_pid_file, strerror(errno));
		fd_close(fd);
		return -1;
	}
	pid_fd = fd;
	return 0;
}

/* Writes the process id of the detached daemon into the locked file. */
static int write_pid_file(void)
{
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
	if (fd_truncate(pid_fd, 0) < 0 || buf_tx(pid_fd, buf, (size_t)n, 1) < 0)
		return -1;
	if (fsync(pid_fd) < 0) {
		log_error("fsync(%s): %s", cfg_pid_file, strerror(errno));
		return -1;
	}
	return 0;
}

/* Removes the pid file if it is still the one this process locked (not replaced meanwhile). */
static void remove_pid_file(void)
{
	if (pid_fd < 0)
		return;
	struct stat held, named;
	if (fstat(pid_fd, &held) == 0 && lstat(cfg_pid_file, &named) == 0 && held.st_dev == named.st_dev &&
	    held.st_ino == named.st_ino && unlink(cfg_pid_file) < 0)
		log_error("unlink(%s): %s", cfg_pid_file, strerror(errno));
	fd_close(pid_fd);
	pid_fd = -1;
}

int main(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, "dC:h")) != -1) {
		switch (c) {
		case 'd':
			opt_debug++;
			break;
		case 'C':
			opt_config = optarg;
			break;
		default:
			usage(argv[0]);
		}
	}

	umask(022);
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
		fprintf(stderr, "error: signal(SIGPIPE): %s\n", strerror(errno));
		return 1;
	}

	config_module_setup();
	syslog_module_setup();
	if (config_load() < 0)
		return 1;

	if (mkdir(cfg_work_directory, 0777) < 0 && errno != EEXIST) {
		fprintf(stderr, "error: mkdir(%s): %s\n", cfg_work_directory, strerror(errno));
		return 1;
	}
	if (chdir(cfg_work_directory) < 0) {
		fprintf(stderr, "error: chdir(%s): %s\n", cfg_work_directory, strerror(errno));
		return 1;
	}
	if (lock_pid_file() < 0)
		return 1;
	if (opt_debug == 0 && daemon(1, 0) < 0) {
		fprintf(stderr, "error: daemon(): %s\n", strerror(errno));
		remove_pid_file();
		return 1;
	}

	config_dump();
	if (write_pid_file() < 0) {
		remove_pid_file();
		return 1;
	}

	if (vevent_module_setup() < 0 || object_module_setup() < 0 || packet_module_setup() < 0 ||
	    api_module_setup() < 0) {
		remove_pid_file();
		return 1;
	}

	vevent_dispatch();

	api_module_teardown();
	packet_module_teardown();
	object_module_teardown();
	vevent_module_teardown();
	remove_pid_file();
	config_module_teardown();
	syslog_module_teardown();
	return 0;
}
