// corald: the node agent daemon. Reads its configuration, detaches, writes its
// pid file, brings its modules up, runs the event loop until SIGINT or SIGTERM
// and takes the modules down again.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static int write_pid_file(void)
{
	int fd = fd_open(cfg_pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
	if (buf_tx(fd, buf, (size_t)n, 1) < 0) {
		fd_close(fd);
		return -1;
	}
	if (fsync(fd) < 0) {
		log_error("fsync(%s): %s", cfg_pid_file, strerror(errno));
		fd_close(fd);
		return -1;
	}
	return fd_close(fd);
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
	if (opt_debug == 0 && daemon(1, 0) < 0) {
		fprintf(stderr, "error: daemon(): %s\n", strerror(errno));
		return 1;
	}

	config_dump();
	if (write_pid_file() < 0)
		return 1;

	if (vevent_module_setup() < 0 || object_module_setup() < 0 || packet_module_setup() < 0 ||
	    api_module_setup() < 0)
		return 1;

	vevent_dispatch();

	api_module_teardown();
	packet_module_teardown();
	object_module_teardown();
	vevent_module_teardown();
	config_module_teardown();
	syslog_module_teardown();
	return 0;
}
