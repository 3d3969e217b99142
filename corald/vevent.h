// The daemon's one event loop (libevent), its HTTP server, and vevent: an event owned by a module
// together with the module's data record.
#pragma once

#include <time.h>
#include <event2/event.h>
#include <event2/event_struct.h>
#include <event2/http.h>

struct vevent;
typedef void (*vevent_cb)(int fd, short events, void *vev); // vev is the struct vevent

struct vevent {
	int type; // 0 as made, 1 for the management socket
	int fd;   // -1 for a pure timer
	struct event ev;
	void *arg; // owned data record, freed with the vevent
};

int vevent_module_setup(void);
void vevent_dispatch(void);
void vevent_module_teardown(void);

struct vevent *vevent_alloc(void);
void vevent_free(struct vevent *vev);
void vevent_assign(struct vevent *vev, short events, vevent_cb cb);
void vevent_add(struct vevent *vev, const struct timeval *tv);
void vevent_del(struct vevent *vev);

int vevhttp_set_cb(const char *path, void (*cb)(struct evhttp_request *, void *), void *arg);
void vevhttp_set_gencb(void (*cb)(struct evhttp_request *, void *), void *arg);

struct event_base *vevent_base(void);

// The daemon's clock in whole seconds. Every module reads "now" through it. When the
// environment names a clock file (CORALD_CLOCK_FILE) at start, the number in that file is added
// to the system clock, so that tests can move time forward without waiting.
time_t vevent_now(void);
// Unit tests stop the clock at a fixed time (0: running again).
void vevent_clock_set(time_t fixed);
