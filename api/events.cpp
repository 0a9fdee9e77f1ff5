// The event stream: the event hub's news as server-sent events.
#include "api/events.h"

#include <chrono>
#include <memory>
#include <string>

#include "api/server.h"
#include "common/event_hub.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace tessaly::api {
namespace {

// One event in the text/event-stream form; `data` is one line.
std::string EventText(const HubEvent& event) {
  return "event: " + event.name + "\ndata: " + event.data + "\n\n";
}

std::string_view ChangeName(processor::DocumentChange::Kind kind) {
  switch (kind) {
    case processor::DocumentChange::Kind::kAdded:
      return "added";
    case processor::DocumentChange::Kind::kChanged:
      return "changed";
    case processor::DocumentChange::Kind::kRemoved:
      return "removed";
  }
  return "changed";
}

}  // namespace

HubEvent DocumentEvent(const processor::DocumentChange& change) {
  JsonWriter out;
  out.BeginObject();
  out.Key("id"), out.String(change.id);
  out.Key("change"), out.String(ChangeName(change.kind));
  out.EndObject();
  return {.name = "document", .data = out.Take()};
}

HubEvent StatusEvent() { return {.name = "status", .data = "{}"}; }

Response Server::handleEvents(const Request& req) {
  if (!events) return ErrorResponse(503, "No events are published");
  Response resp;
  resp.headers["Content-Type"] = "text/event-stream";
  resp.headers["Cache-Control"] = "no-cache";
  if (req.method == "HEAD") {
    resp.stream = [](StreamWriter&) {};
    return resp;
  }
  // Subscribed before the head goes out, so that whatever happens once the
  // client has the head reaches it.
  Result<std::unique_ptr<EventHub::Subscription>> subscribed = events->Subscribe();
  if (!subscribed) {
    Log("Failed to start an event stream: " + subscribed.error().text());
    return ErrorResponse(503, "Events are not available now");
  }
  std::shared_ptr<EventHub::Subscription> subscription = std::move(*subscribed);
  resp.stream = [subscription, keepAlive = eventsKeepAlive](StreamWriter& out) {
    using Clock = std::chrono::steady_clock;
    auto lastSent = Clock::now();
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(lastSent + keepAlive - Clock::now());
      if (!out.Wait(subscription->wakeFd(), std::max(left, std::chrono::milliseconds(0)))) {
        return;
      }
      // One that fell behind starts over: the client reconnects and looks
      // afresh.
      if (subscription->Lost()) return;
      std::string text;
      for (const HubEvent& event : subscription->Take()) text += EventText(event);
      if (text.empty() && Clock::now() < lastSent + keepAlive) continue;
      if (text.empty()) text = ": keep-alive\n\n";
      if (!out.Write(text)) return;
      lastSent = Clock::now();
    }
  };
  return resp;
}

}  // namespace tessaly::api
