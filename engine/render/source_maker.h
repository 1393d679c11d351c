// Makes scene sources on a thread of its own, so that the render thread never waits while a
// source's factory reads and decodes a file: an image's decode takes seconds for a large picture,
// and a hostile file may declare a gigabyte of pixels. The render thread asks for a source, goes
// on drawing its frames, and takes the result at a later frame.
//
// Sources are made one at a time, in the order they were asked for, so a scene collection of many
// large images loading at once holds one picture in the making rather than all of them. A job may
// be cancelled (its item left the scene): one not begun never runs, and the result of one running
// is destroyed on the maker's thread. GiveUp (a preview stopping) drops the jobs not begun and
// hands over the one running, which cannot be interrupted, as unfinished work for the engine's
// source reaper, so a stop never waits for a decode.
//
// Thread-safety: every member belongs to one thread (the render thread); the maker's own thread
// shares only its internal state, under its lock. Jobs run on the maker's thread and must not use
// the render context; what they return must be safe to destroy on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_source.h"
#include "core/error.h"

namespace quarnelo::render {

using MadeSource = Result<std::unique_ptr<capture::CaptureSource>>;

class SourceMaker {
 public:
  using Job = std::function<MadeSource()>;
  struct Made {
    std::string key;
    MadeSource result;
  };

  SourceMaker();
  // Gives up (below) and waits for the job running to end.
  ~SourceMaker();
  SourceMaker(const SourceMaker&) = delete;
  SourceMaker& operator=(const SourceMaker&) = delete;

  // Queues `job` under `key` (one job per key at a time). Success: the job will run on the maker's
  // thread. Failure (the thread cannot be started: "thread.start"): nothing is queued, `job` was
  // not run; the caller makes the source itself.
  [[nodiscard]] Status Add(std::string key, Job job);

  // Forgets the job under `key`: one not begun never runs, one running has its result destroyed on
  // the maker's thread. Returns what it had made and not yet handed over (for the caller to
  // dispose of away from its thread); empty when nothing.
  [[nodiscard]] std::vector<Made> Cancel(const std::string& key);

  // The jobs that ended since the last call, in the order they ended; never waits.
  [[nodiscard]] std::vector<Made> TakeMade();

  // Drops every job not begun and every result not taken, and tells the thread to end; returns
  // the thread as unfinished work (ended once the job it runs, if any, has returned and its result
  // is destroyed), or null when the maker has no thread. The next Add starts a new thread.
  [[nodiscard]] std::unique_ptr<capture::UnfinishedWork> GiveUp();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the maker's use of it
  std::thread thread_;            // started by the first Add after construction or GiveUp
};

}  // namespace quarnelo::render
