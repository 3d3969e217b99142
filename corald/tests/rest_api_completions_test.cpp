// Completions of the changing routes, driven with a hand-made transaction and a real HTTP
// request on loopback: time-out, node status, a node that vanished while its request was out
// (order A answers 500, order B still answers success), and the Location value.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "api_int.h"
#include "object.h"
#include "syslog.h"
#include "txn.h"

namespace {

// Runs completion callbacks against a real HTTP exchange, with client and server on one event loop
// in one thread. Loop sends a request and parks it on the server side; record() and answered()
// build the request record and the finished transaction around it; the callback then answers, and
// the client side stores what arrived in an Answer. Log lines are gathered in g_log through a hook
// that the fixture sets and clears. The parked request must be reset to NULL before each new one,
// or the wait for it ends at once with the old pointer.
std::vector<std::string> g_log;
void hook(int, const char *line) { g_log.push_back(line); }

// done is kept apart from code, because a request that fails yields no response and leaves code at
// 0, yet must still end the wait.
struct Answer {
	int code = 0;
	std::string connection, location;
	bool done = false;
};

struct Loop {
	struct event_base *base = event_base_new();
	struct evhttp *http = evhttp_new(base);
	int port = 0;
	struct evhttp_request *pending = NULL;

	Loop()
	{
		// Port 0 lets the system pick a free port, which is then read back from the socket, so
		// that test runs side by side do not collide.
		struct evhttp_bound_socket *b = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
		struct sockaddr_in sin;
		socklen_t len = sizeof(sin);
		getsockname(evhttp_bound_socket_get_fd(b), (struct sockaddr *)&sin, &len);
		port = ntohs(sin.sin_port);
		// The handler keeps the request without replying, which leaves it open for the completion
		// under test to answer.
		evhttp_set_gencb(
		    http, [](struct evhttp_request *req, void *arg) { ((Loop *)arg)->pending = req; }, this);
	}
	~Loop()
	{
		// The server goes before the base, as its events are registered there.
		evhttp_free(http);
		event_base_free(base);
	}

	/* Sends path to the server and runs the loop until the server holds the request. */
	struct evhttp_connection *ask(const char *path, Answer *ans)
	{
		struct evhttp_connection *c = evhttp_connection_base_new(base, NULL, "127.0.0.1", (uint16_t)port);
		struct evhttp_request *r = evhttp_request_new(
		    [](struct evhttp_request *rsp, void *arg) {
			    // libevent passes a NULL response when the request failed, so done is set before
			    // that check; otherwise finish() would loop for ever.
			    Answer *a = (Answer *)arg;
			    a->done = true;
			    if (rsp == NULL)
				    return;
			    a->code = evhttp_request_get_response_code(rsp);
			    const char *v = evhttp_find_header(evhttp_request_get_input_headers(rsp), "Connection");
			    a->connection = v ? v : "";
			    v = evhttp_find_header(evhttp_request_get_input_headers(rsp), "Location");
			    a->location = v ? v : "";
		    },
		    ans);
		// The connection takes over the request here. Method and path do not choose the
		// completion, because the tests call the callbacks directly.
		evhttp_make_request(c, r, EVHTTP_REQ_DELETE, path);
		while (pending == NULL)
			event_base_loop(base, EVLOOP_ONCE);
		return c;
	}
	void finish(Answer *ans)
	{
		while (!ans->done)
			event_base_loop(base, EVLOOP_ONCE);
	}
};

/* The record of a request whose path has the given segments. */
struct api_args *record(struct evhttp_request *req, std::vector<std::string> segs, uint32_t node)
{
	struct api_args *a = (struct api_args *)calloc(1, sizeof(*a));
	std::string joined;
	for (auto &s : segs)
		joined += s + '\0';
	a->uri = (char *)malloc(joined.size());
	memcpy(a->uri, joined.data(), joined.size());
	a->ary = (char **)calloc(segs.size(), sizeof(char *));
	size_t off = 0;
	for (auto &s : segs) {
		a->ary[a->len++] = a->uri + off;
		off += s.size() + 1;
	}
	a->req = req;
	a->zknode_id = node;
	return a;
}

/* A transaction with one acknowledged packet whose reply has the status and text. */
struct transaction *answered(struct api_args *a, uint8_t status, const char *text, bool timed_out = false)
{
	struct transaction *t = transaction_alloc();
	t->api_data.ptr = a;
	struct packet *p = (struct packet *)calloc(1, sizeof(*p));
	p->data = (uint8_t *)calloc(1, 16);
	RB_INIT(&p->rbufs);
	p->txn = t;
	p->flags = PKT_F_ACKED;
	TAILQ_INSERT_TAIL(&t->pkts_all, p, tq_links[0]);
	TAILQ_INSERT_TAIL(&t->pkts_acked, p, tq_links[1]);
	// One packet sent and one acknowledged, so the counts agree with the two lists and the
	// transaction looks complete.
	t->npkts = t->nacks = 1;
	size_t len = 80 + strlen(text);
	struct rawbuf *rb = rawbuf_alloc(len);
	memset(rb->data, 0, len + 1);
	memcpy(rb->data + 80, text, strlen(text));
	rb->data[16] = status;
	rb->data[32] = 0x2a; /* tag, little-endian */
	rb->size = len;
	rb->offset = 0;
	rawbuf_tree_RB_INSERT(&p->rbufs, rb);
	if (timed_out)
		t->flags |= TXN_F_TIMEDOUT;
	return t;
}

struct Completions : testing::Test {
	Loop loop;
	void SetUp() override
	{
		// The tree is left empty, so a lookup of node 0x1a, the id used in these records, finds
		// nothing.
		Zelkovas = (struct zknode_tree *)malloc(sizeof(*Zelkovas));
		RB_INIT(Zelkovas);
		g_log.clear();
		zklog_set_hook(hook);
	}
	void TearDown() override
	{
		// The hook is taken out first, so that later log lines no longer land in g_log.
		zklog_set_hook(NULL);
		free(Zelkovas);
		Zelkovas = NULL;
	}
	/* Runs one completion on a fresh request and gives its answer. */
	Answer run(void (*cb)(struct transaction *), std::vector<std::string> segs, uint8_t status, const char *text,
		   bool timed_out = false)
	{
		Answer ans;
		loop.pending = NULL;
		struct evhttp_connection *c = loop.ask("/x", &ans);
		// The callback receives both the transaction and the record behind it; this helper frees
		// neither.
		cb(answered(record(loop.pending, segs, 0x1a), status, text, timed_out));
		loop.finish(&ans);
		evhttp_connection_free(c);
		return ans;
	}
};

TEST_F(Completions, TimeOutAndNodeStatus)
{
	// The status is 0 here, so the 504 can only come from the time-out flag.
	Answer a = run(zkNode_VM_DELETE_cb, {"zkNode", "1a", "VM", "vm1"}, 0, "", true);
	EXPECT_EQ(a.code, 504);
	EXPECT_EQ(a.connection, "close");
	a = run(zkNode_VM_DELETE_cb, {"zkNode", "1a", "VM", "vm1"}, 5, "");
	EXPECT_EQ(a.code, 500);
	EXPECT_EQ(a.connection, "close");
	// The log may hold other lines, also from the first run, so the whole of it is searched for
	// the one with status and tag.
	bool logged = false;
	for (auto &l : g_log)
		logged = logged || l.find("zk returned status=5 tag=0x2a") != std::string::npos;
	EXPECT_TRUE(logged);
}

TEST_F(Completions, VanishedNodeOrderAAndB)
{
	// no node 1a in the model: order B still answers success, order A answers 500
	Answer a = run(zkNode_VM_DELETE_cb, {"zkNode", "1a", "VM", "vm1"}, 0, "");
	// A successful answer carries no Connection header, while the failing ones ask for close.
	EXPECT_EQ(a.code, 200);
	EXPECT_EQ(a.connection, "");
	a = run(zkNode_vNet_POST_cb, {"zkNode", "1a", "vNet", "20"}, 0, "");
	EXPECT_EQ(a.code, 500);
	EXPECT_EQ(a.connection, "close");
	a = run(zkNode_LUN_PUT_cb, {"zkNode", "1a", "LUN", "1a04050007"}, 0, "");
	EXPECT_EQ(a.code, 201);
	a = run(zkNode_Mod_POST_cb, {"zkNode", "1a", "Mod"}, 0, "4");
	EXPECT_EQ(a.code, 500);
}

TEST_F(Completions, LocationFromTheReply)
{
	// The blanks around the number must not reach the header: " 12\n" gives a path ending in 12.
	Answer a = run(zkNode_cpuPool_POST_cb, {"zkNode", "1a", "cpuPool"}, 0, " 12\n");
	EXPECT_EQ(a.code, 201);
	EXPECT_EQ(a.location, "/zkNode/1a/cpuPool/12");
	// This id has a hexadecimal digit and is passed on as 1f.
	a = run(zkNode_RDMAremoteAccessed_POST_cb, {"zkNode", "1a", "RDMA", "remoteAccessed"}, 0, "1f");
	EXPECT_EQ(a.code, 201);
	EXPECT_EQ(a.location, "/zkNode/1a/RDMA/remoteAccessed/1f");
	// A successful status is not enough when the text holds no number to build the Location from.
	a = run(zkNode_cpuPool_POST_cb, {"zkNode", "1a", "cpuPool"}, 0, "none");
	EXPECT_EQ(a.code, 500);
	Answer b;
	// Done by hand because run() offers no way to set flags on the record before the callback sees
	// it.
	loop.pending = NULL;
	struct evhttp_connection *c = loop.ask("/x", &b);
	struct api_args *r = record(loop.pending, {"zkNode", "1a", "VM", "dn-2"}, 0x1a);
	r->flags = VMPUT_F_LOCATION | VMPUT_F_VIFLIST;
	// Only the 3 before the line break may enter the Location. Were the whole text copied, the
	// break would start a second header line.
	zkNode_VM_PUT_cb(answered(r, 0, "3\r\nX-Injected: 1"));
	loop.finish(&b);
	evhttp_connection_free(c);
	EXPECT_EQ(b.code, 204);
	EXPECT_EQ(b.location, "/zkNode/1a/VM/dn-2/VIF/3");
}

} // namespace
