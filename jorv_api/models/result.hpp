// What a model controller's operation gives back: its result, the HTTP status the handler
// answers with, and an error (present on failure).
#pragma once

#include "utils/http_helpers.hpp"

namespace models {

template <class T>
struct Result {
  T value{};
  int status = 200;
  utils::Error err;
};

struct Empty {};

}  // namespace models
