// Routes of the console follow: finding consoles on the network and the follower settings.
#include "server/console_link.h"
#include "server/query.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {

Response console_discover(RouteContext& c) {
    return json_answer(c.state.console_link.discover(c.arg("family")));
}

Response console_config(RouteContext& c) { return json_answer(c.state.console_link.configure(c.query)); }

}  // namespace server::handlers
