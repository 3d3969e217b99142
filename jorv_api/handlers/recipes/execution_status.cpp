// Whether recipes can run: the docker command line, the Docker Engine and the playbook image.
#include "handlers/handlers.hpp"
#include "models/recipes/ansible.hpp"

namespace handlers {

Answer GetRecipeExecutionStatus(app::Context& ctx, const web::Request&) {
  auto st = models::GetRecipeExecutionStatus(ctx);
  // Ready is the JSON literal null; otherwise the error's JSON body.
  if (!st.err) return Answer::JSON(st.status, "null");
  return Answer::JSON(st.status, errors::ErrorBody({*st.err}));
}

}  // namespace handlers
