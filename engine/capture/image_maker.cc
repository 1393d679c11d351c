#include "capture/image_maker.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/image_decoder_messages.h"
#include "capture/image_readers.h"
#include "core/logger.h"
#include "core/process.h"
#include "platform/event_fd.h"
#include "platform/packet_socket.h"
#include "platform/poll.h"
#include "platform/spawn.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace image_making {
namespace {

constexpr std::string_view kComponent = "capture.image";
constexpr std::string_view kFactoryCode = "capture.wic_factory";
constexpr std::string_view kFactoryMessage = "The image decoder could not be created";
constexpr std::string_view kPixelsCode = "capture.image_pixels";
constexpr std::string_view kPixelsMessage = "That image could not be read";
// Bytes of a picture's mapping populated per turn of the maker's loop: a turn then takes a few
// milliseconds, and the processes' messages are read between turns.
constexpr std::size_t kPopulateTurnBytes = std::size_t{64} << 20;

Error FactoryError(std::uint32_t code) {
  return Win32Error(code, std::string(kFactoryCode), std::string(kFactoryMessage));
}

// What makes two asks the same picture: the same file, unchanged.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

}  // namespace

struct Make;

struct TicketState {
  explicit TicketState(std::string file) : path(std::move(file)) {}
  const std::string path;
  std::atomic<bool> stop{false};  // raised once dropped or shut down: populating gives up
  // Guarded by Shared::mutex.
  bool dropped = false;
  std::optional<DeclaredImageSize> declared;
  std::optional<Result<std::unique_ptr<const platform::Texture>>> result;
  Make* make = nullptr;  // the make it waits for, until that make ends
};

// One picture being made for the tickets that want it.
struct Make {
  enum class Stage { kWaiting, kStarting, kRunning, kEnded };
  // Constant after creation.
  Identity identity;
  std::uint64_t raster = 0;  // declared, or the largest for none
  bool small = false;
  std::uint64_t order = 0;   // of creation: ties are started first come first

  // Guarded by Shared::mutex (the maker's thread also reads them without it: only it writes).
  Stage stage = Stage::kWaiting;
  std::vector<std::shared_ptr<TicketState>> tickets;  // not dropped
  bool killed = false;     // its process was told to die (or will be, once started)
  int pidfd = -1;          // the process's pidfd while it runs, for a drop to kill it with
  bool answered = false;   // a picture or an error came
  std::optional<Error> error;

  // The maker's thread only.
  platform::UniqueFd image;  // the file, until its process starts
  platform::SpawnedProcess process;
  platform::UniqueFd socket;
  bool socket_ended = false;
  platform::UniqueFd memfd;  // the picture, once answered with one
  std::uint32_t width = 0, height = 0;
  int messages = 0;
  int records = 0;
  int records_dropped = 0;
};

struct Shared {
  explicit Shared(std::string folder) : program_folder(std::move(folder)) {}
  const std::string program_folder;

  mutable std::mutex mutex;
  // Guarded by mutex.
  platform::EventFd wake;  // made with the thread; the thread is woken for every change
  std::deque<std::shared_ptr<TicketState>> asked;  // not yet opened
  std::vector<std::unique_ptr<Make>> makes;        // written under mutex by the thread alone
  std::vector<Result<std::unique_ptr<const platform::Texture>>> discarded;  // dropped untaken
  bool shutting_down = false;
  std::size_t decoders = 0;  // processes started and not yet reaped

  // A ticket's drop: the make it waits for is ended once no ticket wants it.
  void Drop(TicketState& ticket) {
    {
      std::lock_guard lock(mutex);
      ticket.dropped = true;
      ticket.stop.store(true);
      // A picture never taken is unmapped on the maker's thread, not the dropping one's.
      if (ticket.result) discarded.push_back(std::move(*ticket.result));
      ticket.result.reset();
      if (Make* make = std::exchange(ticket.make, nullptr)) {
        std::erase_if(make->tickets, [&](const auto& other) { return other.get() == &ticket; });
        if (make->tickets.empty() && !make->killed && make->stage != Make::Stage::kWaiting) {
          make->killed = true;
          if (make->pidfd >= 0) (void)platform::SignalChild(make->pidfd, SIGKILL);
        }
      }
    }
    Wake();
  }

  void Wake() const {
    std::lock_guard lock(mutex);
    if (wake.valid()) wake.Signal();
  }
};

namespace {

// A ticket's picture being mapped, a turn at a time.
struct Mapping {
  std::shared_ptr<TicketState> ticket;
  std::unique_ptr<const platform::Texture> texture;
  std::size_t done = 0;  // bytes populated
};

// The maker's thread.
class Worker {
 public:
  explicit Worker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void Run() {
    FindProgram();
    for (;;) {
      DiscardDropped();
      OpenAsked();
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->shutting_down) break;
      }
      Admit();
      Wait();
      MapTurn();
    }
    EndAll();
  }

 private:
  void FindProgram() {
    std::string folder = shared_->program_folder;
    if (folder.empty()) {
      auto running = ExecutablePath();
      if (running.ok()) folder = std::filesystem::path(*running).parent_path().string();
    }
    program_ = folder + "/" + kImageDecoderProgram;
  }

  void DiscardDropped() {
    std::vector<Result<std::unique_ptr<const platform::Texture>>> discarded;
    {
      std::lock_guard lock(shared_->mutex);
      discarded.swap(shared_->discarded);
    }
  }

  // Opens and judges each new ask, then joins it to the make of its picture or makes one.
  void OpenAsked() {
    std::deque<std::shared_ptr<TicketState>> asked;
    {
      std::lock_guard lock(shared_->mutex);
      asked.swap(shared_->asked);
    }
    for (std::shared_ptr<TicketState>& ticket : asked) {
      if (ticket->stop.load()) continue;
      Result<OpenedImage> opened = OpenImage(ticket->path);
      struct stat info {};
      if (opened.ok() && ::fstat(opened->fd.get(), &info) != 0) opened = ImageOpenError(static_cast<std::uint32_t>(errno));
      Make* joined = nullptr;
      {
        std::lock_guard lock(shared_->mutex);
        if (ticket->dropped) continue;
        if (opened.failed()) {
          ticket->result.emplace(std::move(opened).error());
          continue;
        }
        ticket->declared = opened->header.size;
        joined = Join(ticket, IdentityOf(info), *opened);
        if (!joined->answered) continue;
        if (joined->error) {
          ticket->result.emplace(*joined->error);
          continue;
        }
      }
      MapFor(ticket, *joined);  // answered with a picture already
    }
  }

  // REQUIRES: mutex held. The make of `identity` that `ticket` now waits for: one that waits, runs
  // or answered, else a new one, waiting.
  Make* Join(const std::shared_ptr<TicketState>& ticket, const Identity& identity, OpenedImage& opened) {
    Make* make = nullptr;
    for (const auto& other : shared_->makes) {
      if (other->identity == identity && other->stage != Make::Stage::kEnded && (other->answered || !other->killed)) {
        make = other.get();
      }
    }
    if (make == nullptr) {
      auto created = std::make_unique<Make>();
      created->identity = identity;
      created->raster = DeclaredRasterBytes(opened.header.size);
      created->small = created->raster <= kSmallPictureBytes;
      created->order = next_order_++;
      created->image = std::move(opened.fd);
      make = created.get();
      shared_->makes.push_back(std::move(created));
    }
    make->tickets.push_back(ticket);
    ticket->make = make;
    return make;
  }

  // Starts the makes the rules admit: small ones up to a few at a time, large ones within the
  // budget, smallest first, never two of one picture.
  void Admit() {
    std::vector<Make*> chosen;
    {
      std::lock_guard lock(shared_->mutex);
      std::erase_if(shared_->makes, [](const auto& make) {
        return make->stage == Make::Stage::kWaiting && make->tickets.empty();
      });
      int small_running = 0, large_running = 0;
      std::uint64_t large_bytes = 0;
      std::vector<Make*> waiting;
      for (const auto& make : shared_->makes) {
        if (make->stage == Make::Stage::kWaiting) {
          waiting.push_back(make.get());
        } else if (make->small) {
          ++small_running;
        } else {
          ++large_running;
          large_bytes += make->raster;
        }
      }
      std::sort(waiting.begin(), waiting.end(), [](const Make* a, const Make* b) {
        return std::pair(a->raster, a->order) < std::pair(b->raster, b->order);
      });
      for (Make* make : waiting) {
        const bool busy = std::any_of(shared_->makes.begin(), shared_->makes.end(), [&](const auto& other) {
          return other.get() != make && other->identity == make->identity && other->stage != Make::Stage::kWaiting;
        });
        if (busy) continue;  // a killed make of this picture is not reaped yet
        if (make->small) {
          if (small_running == kSmallMakesAtOnce) continue;
          ++small_running;
        } else {
          if (large_running > 0 && large_bytes + make->raster > kLargeMakesBytes) break;
          ++large_running;
          large_bytes += make->raster;
        }
        make->stage = Make::Stage::kStarting;
        chosen.push_back(make);
      }
    }
    for (Make* make : chosen) Start(*make);
  }

  void Start(Make& make) {
    auto started = Spawn(make);
    make.image.reset();
    std::lock_guard lock(shared_->mutex);
    if (started.failed()) {
      LogWarn(kComponent, "image_decoder_start_failed", "The image decoder could not be started",
              {{"program", program_}, {"error_code", started.error().code}, {"win32", started.error().win32}});
      AnswerLocked(make, FactoryError(started.error().win32));
      make.stage = Make::Stage::kEnded;
      return;
    }
    make.process = std::move(started->first);
    make.socket = std::move(started->second);
    make.pidfd = make.process.pidfd.get();
    make.stage = Make::Stage::kRunning;
    ++shared_->decoders;
    if (make.tickets.empty()) make.killed = true;  // every ticket left while it started
    if (make.killed) (void)platform::SignalChild(make.pidfd, SIGKILL);
  }

  Result<std::pair<platform::SpawnedProcess, platform::UniqueFd>> Spawn(const Make& make) {
    QUARNELO_ASSIGN_OR_RETURN(platform::PacketPair pair,
                              platform::MakePacketPair("capture.decoder_socket", "The decoder's socket could not be made"));
    platform::SpawnRequest request;
    request.path = program_;
    request.argv = {program_, "--parent", std::to_string(::getpid()), "--budget",
                    std::to_string(DecoderBudget(make.raster))};
    request.env = platform::EnvironmentWithout({});
    request.descriptors = {make.image.get(), pair.theirs.get()};
    QUARNELO_ASSIGN_OR_RETURN(platform::SpawnedProcess process, platform::SpawnProcess(request));
    return std::pair{std::move(process), std::move(pair.ours)};
  }

  // REQUIRES: mutex held. Gives `error` to every ticket of `make` not answered yet.
  void AnswerLocked(Make& make, const Error& error) {
    make.answered = true;
    make.error = error;
    for (const auto& ticket : make.tickets) {
      if (!ticket->result) ticket->result.emplace(error);
    }
  }

  // Waits for a process's message or end, or a change; not at all while pictures are being mapped.
  void Wait() {
    std::vector<pollfd> fds;
    std::vector<Make*> owners;  // per entry after the first: its make
    {
      std::lock_guard lock(shared_->mutex);
      fds.push_back({shared_->wake.fd(), POLLIN, 0});
    }
    for (const auto& make : shared_->makes) {
      if (make->stage != Make::Stage::kRunning) continue;
      if (!make->socket_ended) {
        fds.push_back({make->socket.get(), POLLIN, 0});
        owners.push_back(make.get());
      }
      fds.push_back({make->process.pidfd.get(), POLLIN, 0});
      owners.push_back(make.get());
    }
    if (platform::PollFor(fds, mappings_.empty() ? -1 : 0) <= 0) return;
    if (fds[0].revents != 0) {
      std::lock_guard lock(shared_->mutex);
      shared_->wake.Reset();
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Make& make = *owners[i - 1];
      if (fds[i].fd == make.socket.get()) {
        ReadMessages(make);
      } else {
        Reap(make);
      }
    }
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->makes, [](const auto& make) {
      if (make->stage != Make::Stage::kEnded) return false;
      for (const auto& ticket : make->tickets) ticket->make = nullptr;
      return true;
    });
  }

  void ReadMessages(Make& make) {
    while (!make.socket_ended) {
      auto packet = platform::ReceivePacket(make.socket.get(), buffer_, "capture.decoder_socket",
                                            "The decoder's socket could not be read");
      if (packet.failed() || packet->ended) {
        make.socket_ended = true;
        return;
      }
      if (packet->waiting) return;
      if (++make.messages > kDecoderMessagesPerMake || packet->cut) return Refuse(make);
      auto message = ParseDecoderMessage(
          std::string_view(reinterpret_cast<const char*>(buffer_.data()), packet->size));
      if (message.failed()) return Refuse(make);
      switch (message->kind) {
        case DecoderMessage::Kind::kLog:
          Record(make, message->record);
          break;
        case DecoderMessage::Kind::kPicture:
          if (make.answered || !packet->descriptor) return Refuse(make);
          make.memfd = std::move(packet->descriptor);
          make.width = message->width;
          make.height = message->height;
          AnswerWithPicture(make);
          break;
        case DecoderMessage::Kind::kError: {
          if (make.answered) return Refuse(make);
          std::lock_guard lock(shared_->mutex);
          AnswerLocked(make, message->error);
          break;
        }
      }
    }
  }

  void Record(Make& make, const DecoderLogRecord& record) {
    if (make.records == kDecoderRecordsPerMake) {
      ++make.records_dropped;
      return;
    }
    ++make.records;
    Logger::Log(record.level, record.component, record.event, record.message, record.fields);
  }

  // A process that says what cannot be read is told nothing more: it is killed, and its tickets
  // not answered yet learn why.
  void Refuse(Make& make) {
    make.socket_ended = true;
    LogWarn(kComponent, "image_decoder_refused", "The image decoder sent a message that could not be read",
            {{"program", program_}, {"pid", make.process.pid}});
    std::lock_guard lock(shared_->mutex);
    make.killed = true;
    (void)platform::SignalChild(make.pidfd, SIGKILL);
    if (!make.answered) AnswerLocked(make, FactoryError(EPROTO));
  }

  void AnswerWithPicture(Make& make) {
    std::vector<std::shared_ptr<TicketState>> tickets;
    {
      std::lock_guard lock(shared_->mutex);
      make.answered = true;
      tickets = make.tickets;
    }
    for (const auto& ticket : tickets) MapFor(ticket, make);
  }

  // Maps the picture of `make` for `ticket`; its pages are populated a turn at a time.
  void MapFor(const std::shared_ptr<TicketState>& ticket, const Make& make) {
    auto mapped = platform::Texture::MapSealed(make.memfd.get(), platform::TextureFormat::kBgra8, make.width,
                                               make.height, kPixelsCode, kPixelsMessage);
    if (mapped.failed()) {
      std::lock_guard lock(shared_->mutex);
      if (!ticket->dropped) ticket->result.emplace(std::move(mapped).error());
      return;
    }
    mappings_.push_back({ticket, std::move(mapped).value(), 0});
  }

  void MapTurn() {
    if (mappings_.empty()) return;
    Mapping& mapping = mappings_.front();
    const std::size_t size = mapping.texture->size_bytes();
    const std::size_t turn = std::min(kPopulateTurnBytes, size - mapping.done);
    const bool whole = platform::PopulatePagesForReadingInPieces(mapping.texture->data() + mapping.done, turn,
                                                                  &mapping.ticket->stop);
    mapping.done += turn;
    if (whole && mapping.done < size) return;
    if (whole) {
      std::lock_guard lock(shared_->mutex);
      if (!mapping.ticket->dropped) mapping.ticket->result.emplace(std::move(mapping.texture));
    }
    mappings_.pop_front();
  }

  // A process ended: what it said is read to the end, it is reaped, and tickets still without an
  // answer learn that it gave none.
  void Reap(Make& make) {
    ReadMessages(make);
    auto exit = platform::ReapChild(make.process.pidfd.get(), /*wait=*/false);
    if (exit.ok() && !exit->has_value()) return;  // not ended after all
    const platform::ChildExit ended = exit.ok() ? **exit : platform::ChildExit{};
    if (make.records_dropped > 0) {
      LogWarn(kComponent, "image_decoder_records_dropped", "More image decoder records about this image were not logged",
              {{"suppressed", make.records_dropped}});
    }
    std::lock_guard lock(shared_->mutex);
    --shared_->decoders;
    make.stage = Make::Stage::kEnded;
    make.pidfd = -1;
    if (make.answered || make.killed) return;
    nlohmann::ordered_json fields = {{"program", program_}, {"pid", make.process.pid}};
    if (ended.exit_code) fields["exit_code"] = *ended.exit_code;
    if (ended.signal) fields["signal"] = *ended.signal;
    LogWarn(kComponent, "image_decoder_failed", "The image decoder ended without an answer", fields);
    const int code = ended.exit_code ? *ended.exit_code : 128 + ended.signal.value_or(0);
    AnswerLocked(make, FactoryError(static_cast<std::uint32_t>(code)));
  }

  // Shutdown: every process is killed and reaped; no ticket is left waiting.
  void EndAll() {
    std::vector<Make*> running;
    {
      std::lock_guard lock(shared_->mutex);
      const Error cancelled = FactoryError(ECANCELED);
      for (const auto& make : shared_->makes) {
        for (const auto& ticket : make->tickets) ticket->stop.store(true);
        if (!make->answered) AnswerLocked(*make, cancelled);
        if (make->stage != Make::Stage::kRunning) continue;
        (void)platform::SignalChild(make->pidfd, SIGKILL);
        running.push_back(make.get());
      }
      for (const auto& ticket : shared_->asked) {
        ticket->stop.store(true);
        if (!ticket->result) ticket->result.emplace(cancelled);
      }
      shared_->asked.clear();
      for (const Mapping& mapping : mappings_) {
        if (!mapping.ticket->dropped && !mapping.ticket->result) mapping.ticket->result.emplace(cancelled);
      }
    }
    mappings_.clear();
    for (Make* make : running) (void)platform::ReapChild(make->process.pidfd.get(), /*wait=*/true);
    std::vector<std::unique_ptr<Make>> ended;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->decoders -= running.size();
      for (const auto& make : shared_->makes) {
        for (const auto& ticket : make->tickets) ticket->make = nullptr;
      }
      ended.swap(shared_->makes);
    }
    DiscardDropped();
  }

  std::shared_ptr<Shared> shared_;
  std::string program_;
  std::deque<Mapping> mappings_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kDecoderMessageMaxBytes);
  std::uint64_t next_order_ = 0;
};

}  // namespace
}  // namespace image_making

using image_making::Shared;
using image_making::TicketState;

std::uint64_t DeclaredRasterBytes(const std::optional<DeclaredImageSize>& size) {
  if (!size) return std::uint64_t{kImageMaxSide} * kImageMaxSide * 4;
  return std::min(size->width, std::uint64_t{kImageMaxSide}) * std::min(size->height, std::uint64_t{kImageMaxSide}) *
         4;
}

std::uint64_t DecoderBudget(std::uint64_t raster) { return 3 * raster + kDecoderAllowanceBytes; }

ImageTicket::~ImageTicket() { shared_->Drop(*state_); }

std::optional<DeclaredImageSize> ImageTicket::DeclaredSize() const {
  std::lock_guard lock(shared_->mutex);
  return state_->declared;
}

std::optional<Result<std::unique_ptr<const platform::Texture>>> ImageTicket::Take() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(state_->result, std::nullopt);
}

ImageMaker::ImageMaker(std::string program_folder)
    : shared_(std::make_shared<Shared>(std::move(program_folder))) {
  std::lock_guard lock(shared_->mutex);
  Status started = StartThreadLocked();
  if (started.failed()) LogFailure("capture.image", "image_maker_failed", started.error());
}

ImageMaker::~ImageMaker() { Shutdown(); }

std::unique_ptr<ImageTicket> ImageMaker::Ask(const std::string& path) {
  auto state = std::make_shared<TicketState>(path);
  std::unique_ptr<ImageTicket> ticket(new ImageTicket(shared_, state));
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutting_down) {
      state->result.emplace(image_making::FactoryError(ECANCELED));
      return ticket;
    }
    if (!thread_.joinable()) {
      Status started = StartThreadLocked();
      if (started.failed()) {
        LogFailure("capture.image", "image_maker_failed", started.error());
        state->result.emplace(image_making::FactoryError(started.error().win32));
        return ticket;
      }
    }
    shared_->asked.push_back(state);
    shared_->wake.Signal();
  }
  return ticket;
}

Status ImageMaker::StartThreadLocked() {
  QUARNELO_ASSIGN_OR_RETURN(shared_->wake, platform::EventFd::Create("capture.image_maker", "The image maker could not be started"));
  QUARNELO_ASSIGN_OR_RETURN(thread_, platform::StartThread("image-maker", [shared = shared_] {
                              image_making::Worker(shared).Run();
                            }));
  return {};
}

void ImageMaker::Shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutting_down) return;
    shared_->shutting_down = true;
    thread = std::move(thread_);
    if (shared_->wake.valid()) shared_->wake.Signal();
  }
  if (thread.joinable()) thread.join();
}

std::size_t ImageMaker::DecodersRunning() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->decoders;
}

}  // namespace quarnelo::capture
