/*
 * Posts a trigger payload to a URL handler, with the firing's values and the server's identity as
 * headers, and turns the outcome into an answer and one statistic.
 */
#include "lib/defines.h"
#include "lib/downloader.h"
#include "lib/triggers.h"
#include "lib/triggers_internal.h"
#include "lib/util.h"
#include <unistd.h>

namespace Triggers{
  std::string postToHandler(const std::string &type, const std::string &url, const std::string &payload, int sync,
                            const std::string &defaultResponse, uint64_t startMs, const std::string &instance,
                            const std::string &name){
    HTTP::Downloader client;
    // A trigger payload may name streams and keys: it never leaves TLS.
    client.keepTls = true;
    // Filled by doTrigger; outside a firing these headers carry empty values.
    const Firing &f = currentFiring();
    client.putHeader("X-Trigger", type);
    if (instance.size()){client.putHeader("X-Instance", instance);}
    if (name.size()){client.putHeader("X-Name", name);}
    client.putHeader("X-PID", std::to_string(getpid()));
    client.putHeader("X-Trigger-UUID", f.uuid);
    client.putHeader("X-Trigger-UnixMillis", f.unixMs);
    client.putHeader("Date", f.date);
    if (Util::threadUuid[0]){client.putHeader("X-UUID", Util::threadUuid);}
    client.putHeader("Content-Type", "text/plain");
    HTTP::URL target(url);
    bool posted = client.sendPost(target, payload, sync, 6);
    // An asynchronous post counts as done once sendPost accepts it; the response status matters
    // just for a synchronous one.
    if (posted && (!sync || client.succeeded())){
      sendTriggerStat(type, startMs, true);
      // The response body is the answer, passed on unchanged even when empty.
      return sync ? client.mutable_data() : defaultResponse;
    }
    FAIL_MSG("Trigger failed to execute (%s), using default response: %s", HTTP::logText(client.reasonText()).c_str(),
             HTTP::logText(defaultResponse).c_str());
    sendTriggerStat(type, startMs, false);
    return defaultResponse;
  }
}// namespace Triggers
