// The news that the event stream (GET /events, Server::handleEvents) tells,
// as the publishers hand it to the event hub.
#pragma once

#include "common/event_hub.h"
#include "processor/processor.h"

namespace tessaly::api {

// "document" with {"id":"<id>","change":"added"|"changed"|"removed"}.
HubEvent DocumentEvent(const processor::DocumentChange& change);

// "status" with {}: what GET /status shows may have changed. Published
// coalesced, as many are as good as one.
HubEvent StatusEvent();

}  // namespace tessaly::api
