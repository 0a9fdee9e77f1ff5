// The service as a whole: the watcher and the API server around one
// Processor, running until SIGINT or SIGTERM.
//
// main.cpp builds the Processor for the analysis service and hands it here;
// the test-only service executable hands a Processor pointed at a local
// stand-in instead, so both run exactly this code.
#pragma once

#include <memory>

#include "config.h"
#include "processor/processor.h"
#include "watcher/watcher.h"

namespace tessaly {

// Starts the watcher and the API server, each in a detached thread of its
// own, and waits for a stop signal. The server listens where `config` says
// and, when it has a token, asks every request but the page and the health
// check for it; listening beyond loopback without a token logs a warning.
// Returns the exit status: 0 after a stop signal; 1, with the failure
// logged, when the watcher cannot start or the server cannot listen or stops
// serving. Stop signals are taken from the start of the call; threads it
// starts never take them. `proc` lives until the process
// ends; the watcher and the server hold plain pointers to it. The watcher
// runs with `watching` (the shipped service keeps the defaults) and the
// number of workers that `config` gives. Before
// anything starts, the form reader's temporary files left by an earlier run
// that was cut off are removed.
// The Processor's settings for `config`: its data root, its date order,
// thumbnails on, and
// the analysis new papers get: the built-in one, with the knowledge it
// learns, when TESSALY_ANALYSIS chose it, else `model`. With the built-in
// analysis, `model` serves only {"with": "model"}, and only when a model is
// set up (Config::modelSetUp): no analysis URL is reached otherwise. Logs
// which reads the papers.
processor::Settings ProcessorSettings(const Config& config,
                                      std::shared_ptr<processor::Analyzer> model);

// Blocks the stop signals (SIGINT, SIGTERM) in the calling thread and in
// every thread it starts from then on, so that only RunService's wait takes
// them. The first thing main does: opening the Processor starts threads
// (the index rewriter, the thumbnails), which would otherwise take a stop
// signal and end the process without its shutdown.
void BlockStopSignals();

int RunService(std::unique_ptr<processor::Processor> proc, Config config,
               watcher::Settings watching = {});

}  // namespace tessaly
