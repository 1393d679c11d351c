#include "render/source_maker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread.h"

namespace quarnelo::render {

namespace {

void Discard(MadeSource) {}

}  // namespace

struct SourceMaker::State {
  std::mutex mutex;
  std::condition_variable wake;  // the thread: a job was queued, or it is given up

  // Guarded by mutex.
  std::deque<std::pair<std::string, Job>> queue;
  std::string running;  // the key of the job running; empty when none runs or it was cancelled
  std::vector<Made> made;
  bool given_up = false;

  std::atomic<bool> ended{false};  // raised by the thread as it returns

  // The thread's body: runs the jobs until given up.
  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty() || given_up; });
      if (given_up) break;
      auto [key, job] = std::move(queue.front());
      queue.pop_front();
      running = key;
      lock.unlock();
      MadeSource result = job();
      job = nullptr;
      lock.lock();
      const bool kept = !given_up && running == key;
      running.clear();
      if (kept) {
        made.push_back({std::move(key), std::move(result)});
        continue;
      }
      // Cancelled or given up: the source (which may hold a picture of a gigabyte) goes here.
      lock.unlock();
      Discard(std::move(result));
      lock.lock();
    }
    std::vector<Made> dropped = std::move(made);
    lock.unlock();
    dropped.clear();
    ended.store(true);
  }
};

namespace {

// The thread of a maker given up: it ends as soon as the job it runs, if any, has returned.
class RunningJob final : public capture::UnfinishedWork {
 public:
  RunningJob(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended)
      : thread_(std::move(thread)), ended_(std::move(ended)) {}
  ~RunningJob() override { thread_.join(); }
  bool Ended() const override { return ended_->load(); }

 private:
  std::thread thread_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

}  // namespace

SourceMaker::SourceMaker() : state_(std::make_shared<State>()) {}

SourceMaker::~SourceMaker() {
  std::unique_ptr<capture::UnfinishedWork> running = GiveUp();
  running.reset();  // waits for the job's end
}

Status SourceMaker::Add(std::string key, Job job) {
  if (!thread_.joinable()) {
    QUARNELO_ASSIGN_OR_RETURN(thread_, platform::StartThread("source-maker", [state = state_] { state->Run(); }));
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.emplace_back(std::move(key), std::move(job));
  }
  state_->wake.notify_one();
  return {};
}

std::vector<SourceMaker::Made> SourceMaker::Cancel(const std::string& key) {
  std::deque<std::pair<std::string, Job>> dropped;
  std::vector<Made> taken;
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->queue.begin(); it != state_->queue.end();) {
    if (it->first != key) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(*it));
    it = state_->queue.erase(it);
  }
  if (state_->running == key) state_->running.clear();
  for (auto it = state_->made.begin(); it != state_->made.end();) {
    if (it->key != key) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*it));
    it = state_->made.erase(it);
  }
  return taken;
}

std::vector<SourceMaker::Made> SourceMaker::TakeMade() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->made, {});
}

std::unique_ptr<capture::UnfinishedWork> SourceMaker::GiveUp() {
  if (!thread_.joinable()) return nullptr;
  std::shared_ptr<State> state = std::exchange(state_, std::make_shared<State>());
  std::deque<std::pair<std::string, Job>> dropped;
  {
    std::lock_guard lock(state->mutex);
    state->given_up = true;
    dropped.swap(state->queue);
  }
  state->wake.notify_one();
  dropped.clear();
  // The thread ends once its job has returned; a thread waiting for jobs ends at once.
  std::shared_ptr<const std::atomic<bool>> ended(state, &state->ended);
  return std::make_unique<RunningJob>(std::exchange(thread_, {}), std::move(ended));
}

}  // namespace quarnelo::render
