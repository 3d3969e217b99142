// GET /zkNode at N nodes: the daemon's HTTP server and model, filled with N nodes of the size the
// nodes of a segment advertise, answering the list in one of three ways:
//   tree    today's former way: a JSON tree of the views, dumped (indent 4), copied into the
//           answer with a newline (what the route did before it wrote in place)
//   direct  the daemon's own route (api_cb), which writes the list straight into the answer
//   static  the same bytes made once and handed to the server by reference: the floor of the
//           HTTP server and the kernel, with no list to write
//
//   bench_corald_nodes serve tree|direct|static <port> <nodes>   runs the server until killed
//   bench_corald_nodes body tree|direct <nodes> <seconds>        CPU ns per list body, no HTTP
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <jansson.h>

#include "api.h"
#include "api_int.h"
#include "config.h"
#include "object.h"
#include "syslog.h"
#include "vevent.h"

namespace {

/* Nodes as their advertisements leave them (one MAC, the placement, the change set and the
 * master), before any list reply has filled their records: about 510 bytes of list each. */
void fill(unsigned count)
{
	for (unsigned i = 0; i < count; i++) {
		struct zknode *n = zknode_alloc();
		n->id = 0x100 + i;
		n->changesetid = 0x1f00 + i;
		n->group_id = 1 + i / 4;
		n->masterdk_id = 0x100;
		n->lastseen = vevent_now();
		zknode_insert(Zelkovas, n);
		struct macaddr *m = macaddr_alloc();
		m->addr = 0x020000000000ULL + i;
		TAILQ_INSERT_TAIL(&n->macs, m, link);
	}
}

void setup(int port)
{
	if (!freopen("/dev/null", "w", stdout))
		abort();
	config_module_setup();
	cfg_api_port = port;
	cfg_syslog_priority = LOG_ERR;
	if (syslog_module_setup() < 0 || vevent_module_setup() < 0 || object_module_setup() < 0)
		abort();
	vevent_del(objvev); // no model timer: there is no segment to ask
}

/* The tree way, as the route answered before: the views into a tree, dumped, copied. */
int tree_body(struct evbuffer *evb)
{
	json_t *root = json_object();
	for (struct zknode *n = zknode_tree_RB_MINMAX(Zelkovas, -1); n != NULL; n = zknode_tree_RB_NEXT(n))
		if (zkNode_JSON_build(root, n) < 0)
			abort();
	char *text = json_dumps(root, JSON_INDENT(4));
	json_decref(root);
	if (text == NULL)
		return -1;
	evbuffer_add_printf(evb, "%s\n", text);
	free(text);
	return 0;
}

void answer(struct evhttp_request *req, struct evbuffer *evb)
{
	struct evkeyvalq *h = evhttp_request_get_output_headers(req);
	evhttp_add_header(h, "Connection", "close");
	evhttp_send_reply(req, 200, "OK", evb);
	evbuffer_free(evb);
}

void tree_cb(struct evhttp_request *req, void *)
{
	struct evbuffer *evb = evbuffer_new();
	if (evb == NULL || tree_body(evb) < 0)
		abort();
	answer(req, evb);
}

std::string static_bytes;

void static_cb(struct evhttp_request *req, void *)
{
	struct evbuffer *evb = evbuffer_new();
	evbuffer_add_reference(evb, static_bytes.data(), static_bytes.size(), NULL, NULL);
	answer(req, evb);
}

double cpu_now()
{
	struct timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int usage()
{
	fprintf(stderr, "usage: bench_corald_nodes serve tree|direct|static <port> <nodes>\n"
			"       bench_corald_nodes body tree|direct <nodes> <seconds>\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5)
		return usage();
	std::string cmd = argv[1], way = argv[2];
	if (cmd == "serve") {
		// As the daemon does: a client that closes while its answer is written must not end
		// the server (wrk closes its connections at the end of every run).
		signal(SIGPIPE, SIG_IGN);
		setup(atoi(argv[3]));
		fill((unsigned)atoi(argv[4]));
		if (way == "direct")
			api_module_setup();
		else if (way == "tree")
			vevhttp_set_gencb(tree_cb, NULL);
		else if (way == "static") {
			struct evbuffer *b = evbuffer_new();
			if (zkNode_list_write(b) != 0)
				abort();
			static_bytes.resize(evbuffer_get_length(b));
			evbuffer_remove(b, static_bytes.data(), static_bytes.size());
			evbuffer_free(b);
			vevhttp_set_gencb(static_cb, NULL);
		} else
			return usage();
		fprintf(stderr, "ready\n");
		vevent_dispatch();
		return 0;
	}
	if (cmd != "body" || (way != "tree" && way != "direct"))
		return usage();
	setup(0);
	fill((unsigned)atoi(argv[3]));
	double secs = atof(argv[4]);
	size_t bytes = 0;
	long n = 0;
	double start = cpu_now(), now = start;
	while (now - start < secs) {
		for (int i = 0; i < 20; i++, n++) {
			struct evbuffer *b = evbuffer_new();
			if ((way == "tree" ? tree_body(b) : zkNode_list_write(b)) != 0)
				abort();
			bytes = evbuffer_get_length(b);
			evbuffer_free(b);
		}
		now = cpu_now();
	}
	fprintf(stderr, "%.0f %zu\n", (now - start) * 1e9 / (double)n, bytes);
	return 0;
}
