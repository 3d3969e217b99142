/*
 * Sends a request through a router that uses Recovery and checks that a handler's exception comes
 * back as status 500 with its text in the JSON body.
 */
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace api {
namespace {

TEST(Recovery, AThrowingHandlerIsAnswered500) {
  web::Router root;
  root.Use(Recovery);
  root.Handle("GET", "/boom", [](web::Response&, web::Request&) { throw std::runtime_error("bad state"); });
  web::Request r;
  r.method = "GET";
  r.path = r.target = "/boom";
  web::Response w;
  root.Serve(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), R"({"errors":["bad state"],"result":"FAILURE"})");
}

}  // namespace
}  // namespace api
