// Test driver: runs the daemon's log, event loop, node model and frame transport without the
// REST API, from settings on the command line, and serves a small HTTP view for the tests:
//   GET /driver/model                      the nodes with their MACs, place and networks (JSON)
//   GET /driver/control?node=<hex>&cmd=<t>  a node control request; 201, 504 or 500 when done
//   GET /driver/stop                       ends the run
// usage: zkdriver -i IFACE -k KEY [-c CHANNEL] [-e] [-p PORT] [-d]...
#include "config.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <string>

// Consumes the caller's reference to j, so callers pass a fresh value and must not touch it
// afterwards. The text is copied into the buffer, which is why s can be freed before the reply is
// sent.
static void reply_json(struct evhttp_request *req, int code, json_t *j)
{
    char *s = json_dumps(j, JSON_COMPACT);
    json_decref(j);
    struct evbuffer *b = evbuffer_new();
    evbuffer_add(b, s, strlen(s));
    free(s);
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
    evhttp_send_reply(req, code, code == 200 ? "OK" : "ERR", b);
    evbuffer_free(b);
}

// Builds the whole model as one JSON object by walking the global trees. The "o" formats and the
// append_new calls take over the references, so nothing is released here by hand.
static void model_cb(struct evhttp_request *req, void *)
{
    json_t *nodes = json_array();
    struct zknode *n;
    RB_FOREACH(n, zknode_tree, Zelkovas) {
        json_t *macs = json_array(), *nets = json_array();
        struct macaddr *m;
        TAILQ_FOREACH(m, &n->macs, link) {
            // A 48-bit address needs 12 hex digits and the terminator, which fits 16 bytes;
            // address 2 prints as 000000000002.
            char t[16];
            snprintf(t, sizeof t, "%012llx", (unsigned long long)m->addr);
            json_array_append_new(macs, json_string(t));
        }
        struct zknetref *r;
        RB_FOREACH(r, zknetref_tree, &n->networks)
            json_array_append_new(nets, json_pack("{s:s, s:I, s:I, s:i, s:I, s:I}", "id", std::to_string(r->id).c_str(),
                                                  "flags", (json_int_t)r->flags, "filter", (json_int_t)r->filter, "mtu", r->mtu,
                                                  "physnetif", (json_int_t)r->physnetif, "nnetrefs", (json_int_t)r->parent->nnetrefs));
        // The json_int_t casts are required: "I" reads that type from the variable arguments, and
        // a narrower integer would be misread. "b" turns any non-zero flag bit into true.
        json_array_append_new(nodes, json_pack("{s:I, s:o, s:I, s:I, s:I, s:I, s:I, s:o, s:b, s:I, s:I}", "id", (json_int_t)n->id,
                                               "macs", macs, "chassis", (json_int_t)n->chassis_id, "blade", (json_int_t)n->blade_id,
                                               "group", (json_int_t)n->group_id, "master", (json_int_t)n->masterdk_id,
                                               "changeset", (json_int_t)n->changesetid, "networks", nets, "hostctl",
                                               (int)(n->flags & ZKNODE_F_HOSTCTL), "nw_list_time", (json_int_t)n->nw_list_time,
                                               "lastseen", (json_int_t)n->lastseen));
    }
    json_t *chassis = json_array();
    struct zkchassis *c;
    RB_FOREACH(c, zkchassis_tree, Chassis) {
        struct zkblade *b;
        RB_FOREACH(b, zkblade_tree, &c->blades) {
            struct zkgroup *g;
            // One row per group: chassis, blade, group and its nzkrefs count. A chassis or blade
            // without groups therefore yields no row.
            RB_FOREACH(g, zkgroup_tree, &b->groups)
                json_array_append_new(chassis, json_pack("[I,I,I,i]", (json_int_t)c->id, (json_int_t)b->id, (json_int_t)g->id, g->nzkrefs));
        }
    }
    json_t *nets = json_array();
    struct zknet *net;
    RB_FOREACH(net, zknet_tree, Networks)
        json_array_append_new(nets, json_string(std::to_string(net->id).c_str()));
    reply_json(req, 200, json_pack("{s:o, s:o, s:o, s:I}", "nodes", nodes, "places", chassis, "networks", nets, "now",
                                   (json_int_t)vevent_now()));
}

// Completion callback for the request begun in control_cb(); the waiting HTTP request comes back
// through api_data.ptr and is answered here. Status 0 gives 201, a non-zero status gives 504 if
// the transaction is flagged as timed out and 500 otherwise. The raw status goes into the body.
static void control_done(struct transaction *t)
{
    struct evhttp_request *req = (struct evhttp_request *)t->api_data.ptr;
    int status = (int)t->api_data.status;
    int code = status == 0 ? 201 : (t->flags & TXN_F_TIMEDOUT) ? 504 : 500;
    reply_json(req, code, json_pack("{s:i}", "status", status));
}

// On success this returns without replying; the HTTP request stays open until control_done()
// answers it.
static void control_cb(struct evhttp_request *req, void *)
{
    struct evkeyvalq q;
    evhttp_parse_query(evhttp_request_get_uri(req), &q);
    // Both pointers refer to storage owned by q and are valid only until evhttp_clear_headers().
    const char *node = evhttp_find_header(&q, "node"), *cmd = evhttp_find_header(&q, "cmd");
    // The node id is read as hex, with or without 0x: "1f" looks up node 31.
    struct zknode *n = node ? zknode_lookup(Zelkovas, (uint32_t)strtoul(node, NULL, 16)) : NULL;
    if (!n || !cmd) {
        evhttp_clear_headers(&q);
        reply_json(req, 404, json_pack("{s:s}", "error", "NOT FOUND"));
        return;
    }
    // req belongs to control_done() from here on and is not touched again. q is cleared only after
    // the call because cmd points into it.
    object_node_control(n, control_done, req, cmd);
    evhttp_clear_headers(&q);
}

static void stop_cb(struct evhttp_request *req, void *)
{
    reply_json(req, 200, json_object());
    // Makes vevent_dispatch() in main() return, which leads into the teardown.
    vevent_loopbreak();
}

int main(int argc, char **argv)
{
    // Defaults come first, so that the command line can override them below.
    config_module_setup();
    static char iface[32] = "eth0", key[64] = "", ip[] = "127.0.0.1";
    int c, port = 8000;
    while ((c = getopt(argc, argv, "i:k:c:ep:d")) != -1) {
        switch (c) {
        case 'i': snprintf(iface, sizeof iface, "%s", optarg); break;
        case 'k': snprintf(key, sizeof key, "%s", optarg); break;
        case 'c': cfg_chan_id = (uint16_t)atoi(optarg); break;
        case 'e': cfg_use_eoip = 1; break;
        case 'p': port = atoi(optarg); break;
        case 'd': opt_debug++; break;
        default: fprintf(stderr, "usage: zkdriver -i IFACE -k KEY [-c CHANNEL] [-e] [-p PORT] [-d]\n"); return 1;
        }
    }
    // The string settings are heap-owned: each old value is freed and replaced by a copy, never by
    // a pointer to the local buffers.
    free(cfg_bind_interface);
    cfg_bind_interface = strdup(iface);
    free(cfg_hmac_key);
    // A missing or empty key is stored as NULL, not as an empty string.
    cfg_hmac_key = *key ? strdup(key) : NULL;
    free(cfg_api_ip);
    cfg_api_ip = strdup(ip);
    cfg_api_port = port;
    cfg_syslog_priority = LOG_DEBUG;
    setvbuf(stdout, NULL, _IOLBF, 0);
    // The settings above must be final by now, since opening the log already reads them. The chain
    // stops at the first failure, so later modules are not started.
    if (syslog_module_setup() < 0 || vevent_module_setup() < 0 || object_module_setup() < 0 || packet_module_setup() < 0)
        return 1;
    vevhttp_set_cb("/driver/model", model_cb, NULL);
    vevhttp_set_cb("/driver/control", control_cb, NULL);
    vevhttp_set_cb("/driver/stop", stop_cb, NULL);
    // Printed only after the handlers are registered, so whoever waits for this line can send
    // requests.
    fprintf(stderr, "zkdriver: ready\n");
    vevent_dispatch();
    // The transport goes first, then the model, then the loop. The log closes last and stays
    // available to the other teardowns.
    packet_module_teardown();
    object_module_teardown();
    vevent_module_teardown();
    config_module_teardown();
    syslog_module_teardown();
    return 0;
}
