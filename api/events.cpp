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

namespace {

// The hub's news for one listener: each turn takes what waits, or, after
// `keepAlive` of silence, a comment. HEAD's feed has no subscription, as it
// is never called.
class EventFeed final : public Feed {
 public:
  EventFeed(std::unique_ptr<EventHub::Subscription> listening, std::chrono::milliseconds silence)
      : subscription(std::move(listening)), keepAlive(silence) {}

  int wakeFd() const override { return subscription ? subscription->wakeFd() : -1; }

  Turn Next(Clock::time_point now) override {
    // One that fell behind starts over: the client reconnects and looks
    // afresh.
    if (!subscription || subscription->Lost()) return {.end = true};
    std::string text;
    for (const HubEvent& event : subscription->Take()) text += EventText(event);
    if (text.empty() && now >= lastSent + keepAlive) text = ": keep-alive\n\n";
    if (!text.empty()) lastSent = now;
    return {.text = std::move(text), .due = lastSent + keepAlive};
  }

 private:
  const std::unique_ptr<EventHub::Subscription> subscription;
  const std::chrono::milliseconds keepAlive;
  Clock::time_point lastSent = Clock::now();
};

}  // namespace

Response Server::handleEvents(const Request& req) {
  if (!events) return ErrorResponse(503, "No events are published");
  Response resp;
  resp.headers["Content-Type"] = "text/event-stream";
  resp.headers["Cache-Control"] = "no-cache";
  if (req.method == "HEAD") {
    resp.feed = std::make_shared<EventFeed>(nullptr, eventsKeepAlive);
    return resp;
  }
  // Subscribed before the head goes out, so that whatever happens once the
  // client has the head reaches it.
  Result<std::unique_ptr<EventHub::Subscription>> subscribed = events->Subscribe();
  if (!subscribed) {
    Log("Failed to start an event stream: " + subscribed.error().text());
    return ErrorResponse(503, "Events are not available now");
  }
  resp.feed = std::make_shared<EventFeed>(std::move(*subscribed), eventsKeepAlive);
  return resp;
}

}  // namespace tessaly::api
