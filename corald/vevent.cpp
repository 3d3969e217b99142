// The event loop: event base, HTTP server, the SIGINT/SIGTERM events, and vevent records.
#include "vevent.h"
#include "config.h"
#include "io.h"
#include "syslog.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <arpa/inet.h>

static struct event_base *base;
static struct evhttp *http;
static struct event *sigint_ev, *sigterm_ev;
static struct event *accept_resume_ev;
static struct evconnlistener *http_listener;
static bool accept_paused_logged; // the current episode of accept failures was logged

// What a client may send. A request line and its headers are a few hundred bytes; a body is
// the text of at most one frame payload, and no frame is larger than 64 KiB.
static const ev_ssize_t HTTP_MAX_HEADERS_SIZE = 8 * 1024;
static const ev_ssize_t HTTP_MAX_BODY_SIZE = 64 * 1024;
// A connection that sends nothing (or whose peer reads nothing) for this long is closed. It is
// well above the longest wait of a request on its node, so that no answer is cut off.
static const int HTTP_TIMEOUT_SECS = 30;
// How long new connections wait in the backlog after accept() failed for want of descriptors.
static const struct timeval ACCEPT_PAUSE = {0, 200 * 1000};

static long long clock_offset;
static const char *clock_file;

static void sigint_cb(evutil_socket_t fd, short events, void *arg)
{
	log_info("Shutting down...");
	event_base_loopbreak(base);
}

// accept() failed with an error that does not go away by itself (no descriptor left, no
// memory): the pending connection stays in the backlog and the listener would be woken again at
// once. Stop listening for a moment instead, and log the episode once.
static void accept_error_cb(struct evconnlistener *lev, void *arg)
{
	int err = EVUTIL_SOCKET_ERROR();
	if (!accept_paused_logged) {
		log_error("accept(): %s: new connections wait", evutil_socket_error_to_string(err));
		accept_paused_logged = true;
	}
	evconnlistener_disable(lev);
	event_add(accept_resume_ev, &ACCEPT_PAUSE);
}

static void accept_resume_cb(evutil_socket_t fd, short events, void *arg)
{
	if (http_listener)
		evconnlistener_enable(http_listener);
}

// Called by the HTTP server for every accepted connection: a failure episode has ended. The
// server makes the connection's buffer itself (NULL).
static struct bufferevent *accepted_cb(struct event_base *b, void *arg)
{
	if (accept_paused_logged) {
		log_info("accept(): accepting connections again");
		accept_paused_logged = false;
	}
	return NULL;
}

// Binds the HTTP server. A numeric IPv4 address gets a listening socket of our own: the
// library's resolver asks with AI_ADDRCONFIG and refuses 127.0.0.1 on a host (or namespace)
// whose only IPv4 address is the loopback one.
static struct evhttp_bound_socket *http_bind(struct evhttp *h)
{
	struct in_addr a;
	if (!cfg_api_ip || inet_aton(cfg_api_ip, &a) == 0)
		return evhttp_bind_socket_with_handle(h, cfg_api_ip, (ev_uint16_t)cfg_api_port);
	int fd = tcp_listen(cfg_api_ip, cfg_api_port, 0);
	if (fd < 0)
		return NULL;
	// the listener accepts until the call would block
	if (fd_blocking(fd, 0) < 0) {
		fd_close(fd);
		return NULL;
	}
	struct evhttp_bound_socket *b = evhttp_accept_socket_with_handle(h, fd);
	if (!b)
		fd_close(fd);
	return b;
}

int vevent_module_setup(void)
{
	const char *fn = "vevent_module_setup";
	clock_file = getenv("CORALD_CLOCK_FILE");
	if (clock_file && !*clock_file)
		clock_file = NULL;

	base = event_base_new();
	if (!base) {
		log_error_fn(fn, "event_base_new(): NULL");
		return -1;
	}
	http = evhttp_new(base);
	if (!http) {
		log_error_fn(fn, "evhttp_new(): NULL");
		event_base_free(base);
		base = NULL;
		return -1;
	}
	evhttp_set_max_headers_size(http, HTTP_MAX_HEADERS_SIZE);
	evhttp_set_max_body_size(http, HTTP_MAX_BODY_SIZE);
	evhttp_set_timeout(http, HTTP_TIMEOUT_SECS);
	evhttp_set_bevcb(http, accepted_cb, NULL);
	struct evhttp_bound_socket *bound = http_bind(http);
	if (!bound) {
		log_error_fn(fn, "evhttp_bind_socket_with_handle(): NULL");
		evhttp_free(http);
		http = NULL;
		event_base_free(base);
		base = NULL;
		return -1;
	}
	http_listener = evhttp_bound_socket_get_listener(bound);
	accept_resume_ev = evtimer_new(base, accept_resume_cb, NULL);
	ZK_ASSERT(accept_resume_ev);
	evconnlistener_set_error_cb(http_listener, accept_error_cb);
	sigint_ev = evsignal_new(base, SIGINT, sigint_cb, NULL);
	sigterm_ev = evsignal_new(base, SIGTERM, sigint_cb, NULL);
	ZK_ASSERT(sigint_ev && sigterm_ev);
	ZK_ASSERT(event_add(sigint_ev, NULL) == 0 && event_add(sigterm_ev, NULL) == 0);
	return 0;
}

void vevent_dispatch(void) { event_base_dispatch(base); }

void vevent_module_teardown(void)
{
	if (sigint_ev)
		event_free(sigint_ev);
	if (sigterm_ev)
		event_free(sigterm_ev);
	sigint_ev = sigterm_ev = NULL;
	if (accept_resume_ev)
		event_free(accept_resume_ev);
	accept_resume_ev = NULL;
	http_listener = NULL;
	accept_paused_logged = false;
	if (http)
		evhttp_free(http);
	http = NULL;
	if (base)
		event_base_free(base);
	base = NULL;
}

struct event_base *vevent_base(void) { return base; }

struct vevent *vevent_alloc(void)
{
	struct vevent *vev = (struct vevent *)calloc(1, sizeof *vev);
	if (!vev) {
		log_error("malloc(%zu): %s", sizeof *vev, strerror(errno));
		return NULL;
	}
	vev->type = 0;
	vev->fd = -1;
	return vev;
}

void vevent_free(struct vevent *vev)
{
	if (!vev)
		return;
	free(vev->arg);
	if (vev->fd >= 0)
		fd_close(vev->fd);
	free(vev);
}

void vevent_assign(struct vevent *vev, short events, vevent_cb cb)
{
	ZK_ASSERT(!(events && vev->fd < 0));
	ZK_ASSERT(base);
	ZK_ASSERT(event_assign(&vev->ev, base, vev->fd, events, cb, vev) == 0);
}

void vevent_add(struct vevent *vev, const struct timeval *tv) { ZK_ASSERT(event_add(&vev->ev, tv) == 0); }

void vevent_del(struct vevent *vev) { ZK_ASSERT(event_del(&vev->ev) == 0); }

int vevhttp_set_cb(const char *path, void (*cb)(struct evhttp_request *, void *), void *arg)
{
	return evhttp_set_cb(http, path, cb, arg);
}

void vevhttp_set_gencb(void (*cb)(struct evhttp_request *, void *), void *arg) { evhttp_set_gencb(http, cb, arg); }

static time_t clock_fixed;

void vevent_clock_set(time_t fixed) { clock_fixed = fixed; }

time_t vevent_now(void)
{
	if (clock_fixed)
		return clock_fixed;
	if (clock_file) {
		FILE *f = fopen(clock_file, "r");
		if (f) {
			long long off = 0;
			if (fscanf(f, "%lld", &off) == 1)
				clock_offset = off;
			fclose(f);
		}
	}
	return time(NULL) + (time_t)clock_offset;
}
