// The daemon's REST API under /zkNode, /Chassis and /help.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct evhttp_request;

/* One HTTP request in flight. */
struct api_args {
	char *uri;                  /* copy of the request target, cut into segments */
	char **ary;                 /* the path segments, pointing into uri */
	size_t len;                 /* number of segments */
	struct evhttp_request *req; /* the request to answer (not owned) */
	uint32_t zknode_id;         /* node the request addresses, read by the completion */
	uint32_t flags;             /* follow-up bits of the VM PUT */
	union {
		uint64_t lun_id; /* LUN id computed by the LUN POST */
	} aux;
};

int api_module_setup(void);
void api_module_teardown(void);

void api_cb(struct evhttp_request *req, void *arg);
void api_help_cb(struct evhttp_request *req, void *arg);

void api_args_free(struct api_args *a);
