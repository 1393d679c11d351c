/*
 * Runs the engine process from its parsed command line to its exit code. Run calls Startup, which
 * sets up folders and the log, and StartupAfterLogging then runs the numbered-result steps in
 * order until one returns something other than 0. After a full start the main thread sleeps on the
 * shutdown signal; every way out of Run goes through Shutdown. Start-up may stop at any step, so
 * the teardown tests what exists, and lifecycle_ decides between its short and its full form. The
 * session token passes through session_token_ from ReceiveBootstrap to PublishDescriptor and is
 * wiped there, or by Run after an earlier failure.
 */
#include "app/engine_application.h"
#include "app/engine_broadcast.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "app/bootstrap.h"
#include "app/engine_audio_controller.h"
#include "app/preview_control_adapter.h"
#include "app/scene_control_adapter.h"
#include "app/runtime_descriptor.h"
#include "app/safe_indicator.h"
#include "app/safe_indicator_controller.h"
#include "capture/ndi_runtime.h"
#include "core/clock.h"
#include "core/crash_reporter.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "core/process.h"
#include "core/text.h"
#include "ipc/dispatcher.h"
#include "ipc/heartbeat.h"
#include "ipc/pipe_name.h"
#include "ipc/pipe_security.h"
#include "ipc/pipe_server.h"
#include "render/scene_collection_library.h"
#include "render/scene_switcher.h"
#include "plugin/host_supervisor.h"

#ifndef QUARNELO_BUILD_CONFIGURATION
// Used only when the build defines no configuration name; the value appears in the startup_begin
// log entry and nothing here branches on it.
#define QUARNELO_BUILD_CONFIGURATION "RelWithDebInfo"
#endif

namespace quarnelo {
namespace {

namespace fs = std::filesystem;
using Fields = nlohmann::ordered_json;

constexpr std::string_view kComponent = "app.engine";
constexpr std::string_view kProductFolder = "ZorviQuarnelo";
// 10 x 1024 x 1024 bytes, that is 10 MiB for one log file.
constexpr std::uint64_t kLogFileBytes = 10'485'760;
constexpr std::int32_t kLogFiles = 5;
// Upper limit, in milliseconds, handed to the pipe server's Drain between the stopping event and
// Stop.
constexpr std::uint32_t kDrainTimeoutMs = 1500;

void Info(std::string_view event, std::string_view message, const Fields& fields = {}) {
  LogInfo(kComponent, event, message, fields);
}

// For the failures start-up meets before a log exists (data folders, the log itself) and for the
// workspace's: standard error is the only place the user can learn which folder failed and how to
// fix it (the shell that started the engine shows no log), so the error goes there whatever
// --log-to-stderr says. Returns `error`.
Error ReportedOnStandardError(Error error) {
  // The message may quote a path, and a Linux path can hold bytes that are not UTF-8, so it is
  // repaired before printing. A message "M" with code "c" and number 5 prints as: quarnelo-engine:
  // M (c, 5).
  const std::string line = "quarnelo-engine: " + MakeValidUtf8(error.message) + " (" +
                           error.code + ", " + std::to_string(error.win32) + ")\n";
  // Written by length, so a percent sign in a path is never read as a format. The result is
  // ignored: a closed standard error must not replace the error being reported.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return error;
}

// Registers a secret with the log redactor and the crash reporter. Both ignore texts shorter than
// 8 bytes (the crash reporter is not even told, since it would switch its dumps off).
void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinimumSecretBytes) return;
  Logger::Instance().redactor().RegisterSecret(secret);
  CrashReporter::Instance().RegisterSecret(secret);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and run

Result<std::unique_ptr<EngineApplication>> EngineApplication::Create() {
  // The signal is made before the object because a constructor cannot return an error; the object
  // therefore never exists without a signal.
  Result<std::unique_ptr<ShutdownSignal>> signal = ShutdownSignal::Create();
  if (signal.failed()) return std::move(signal).error();
  // Plain new, since std::make_unique cannot reach the private constructor.
  return std::unique_ptr<EngineApplication>(new EngineApplication(std::move(signal).value()));
}

// The values are registered here, long before StartPersistence starts the thread that stores them.
EngineApplication::EngineApplication(std::unique_ptr<ShutdownSignal> signal)
    : shutdown_signal_(std::move(signal)) {
  RegisterPersistedValues();
  RegisterMixerValue();
}

// After Run, Shutdown returns early if lifecycle_ was made; if start-up ended before that, its
// short branch runs again, so Release and Close must bear a second call. The remote-control
// objects are freed here because Shutdown only stops them.
EngineApplication::~EngineApplication() {
  Shutdown();
  DestroyRemoteControl();
}

bool EngineApplication::RequestShutdown(std::int32_t reason) {
  return shutdown_signal_->Request(reason);
}

// Maps the three results of Startup: an Error becomes kExitInternalFailure, a non-zero code is
// returned as it is, and 0 leads to the wait and then kExitClean.
int EngineApplication::Run(const EngineCommandLine& command_line) {
  Result<int> started = Startup(command_line);
  // Covers the failures that leave start-up before PublishDescriptor wipes the token. After a
  // successful start the vector is already empty and this does nothing.
  WipeSessionToken();
  if (started.failed()) {
    Shutdown();
    return kExitInternalFailure;
  }
  if (*started != 0) {
    Shutdown();
    return *started;
  }
  // An unbounded wait returns only once the signal is raised; the loop guards against anything
  // else.
  while (!shutdown_signal_->Wait(ShutdownSignal::kInfinite)) continue;
  Shutdown();
  return kExitClean;
}

// ---------------------------------------------------------------------------------------------
// Start-up

Result<int> EngineApplication::Startup(const EngineCommandLine& command_line) {
  // The folders come first because the logger writes into paths_->logs and later steps read paths_
  // without checking it.
  Result<AppPaths> paths = CreateAppDirectories(kProductFolder);
  if (paths.failed()) return ReportedOnStandardError(std::move(paths).error());
  paths_ = std::move(paths).value();

  LoggerOptions options;
  options.directory = paths_->logs;
  options.process_name = "engine";
  options.min_level = static_cast<LogLevel>(ParseLogLevel(command_line.log_level));
  options.to_stderr = command_line.log_to_stderr;
  options.max_file_bytes = kLogFileBytes;
  options.max_files = kLogFiles;
  Status logger = Logger::Instance().Initialize(std::move(options));
  if (logger.failed()) return ReportedOnStandardError(std::move(logger).error());

  // The one-time file name would let anyone who reads the logs race the engine for the payload.
  if (!command_line.bootstrap_file.empty()) {
    // Only the last path component is registered: "/run/a/payload-77" registers "payload-77". This
    // happens before StartupAfterLogging writes its first entry.
    RegisterSecret(fs::path(command_line.bootstrap_file).filename().string());
  }
  return StartupAfterLogging(command_line);
}

namespace {

// For the steps that end the engine before it reads its payload: nobody else would read the
// payload file, which would keep the protected token until a later sweep. Returns `exit_code`.
int DropPayload(const EngineCommandLine& command_line, int exit_code) {
  // An empty name means there is no payload file to discard, as when the payload comes through an
  // inherited handle alone.
  if (!command_line.bootstrap_file.empty()) DiscardBootstrapFile(command_line.bootstrap_file);
  return exit_code;
}

}  // namespace

// The order carries dependencies: the workspace id is needed by the guard, the payload check and
// the pipe name, and the database must be open before stored collections are restored. The void
// steps cannot end start-up. The descriptor is published near the end, so a client that finds the
// engine through it meets subsystems already set up.
int EngineApplication::StartupAfterLogging(const EngineCommandLine& command_line) {
  Info("startup_begin", "Engine starting",
       Fields{{"engine_version", kEngineVersionText},
              {"protocol_major", kProtocolMajor},
              {"protocol_minor", kProtocolMinor},
              {"build_configuration", QUARNELO_BUILD_CONFIGURATION},
              {"managed_kiv", command_line.managed ? "true" : "false"},
              {"handoff", command_line.bootstrap_handle != 0 ? "inherited-handle" : "file"}});
  // Loads the optional runtime once; its absence only disables NDI sources.
  if (capture::GetNdiRuntimeStatus().available) {
    Info("ndi_runtime_loaded", "The optional NDI runtime is available");
  } else {
    Info("ndi_runtime_unavailable", "The optional NDI runtime is unavailable");
  }

  if (int code = PrepareWorkspace(command_line); code != 0) return DropPayload(command_line, code);
  // The guard is taken before ReceiveBootstrap, so a second engine for the same workspace leaves
  // before it sweeps payload files or opens the database.
  if (int code = AcquireWorkspace(); code != 0) return DropPayload(command_line, code);
  if (int code = ReceiveBootstrap(command_line); code != 0) return code;
  if (int code = CreateIdentity(); code != 0) return code;
  if (int code = OpenDatabase(command_line); code != 0) return code;
  if (int code = StartPersistence(); code != 0) return code;
  if (int code = StartControlChannel(); code != 0) return code;
  RestoreSceneCollections();
  CreateRenderer();
  CreateSafeIndicator();
  CreateVirtualCamera();
  CreateSceneAndPreviewAdapters();
  CreateAudio(command_line);
  if (int code = CreateOutputs(); code != 0) return code;
  CreateRemoteControl(command_line);
  if (int code = PublishDescriptor(); code != 0) return code;
  return EnterRunning(command_line);
}

// Sets workspace_path_ and workspace_id_ for all later steps. A managed launch without a workspace
// is refused before any workspace directory is created, because OpenDatabase would place
// managed.db in that directory.
int EngineApplication::PrepareWorkspace(const EngineCommandLine& command_line) {
  if (command_line.managed && command_line.workspace.empty()) {
    LogError(kComponent, "workspace_managed_requires_explicit",
             "A managed Kiv launch requires an explicit --workspace directory");
    return kExitWorkspaceFailure;
  }
  workspace_path_ = command_line.workspace.empty() ? DefaultWorkspacePath(*paths_).string()
                                                   : command_line.workspace;
  // Creation precedes ResolveWorkspace, so a workspace used for the first time exists when its
  // canonical path is worked out.
  if (Status made = CreateWorkspaceDirectory(workspace_path_); made.failed()) {
    LogFailure(kComponent, "workspace_failed", ReportedOnStandardError(made.error()));
    return kExitWorkspaceFailure;
  }
  Result<ResolvedWorkspace> resolved = ResolveWorkspace(workspace_path_);
  if (resolved.failed()) {
    LogFailure(kComponent, "workspace_failed", ReportedOnStandardError(resolved.error()));
    return kExitWorkspaceFailure;
  }
  // From here on the canonical path replaces the requested one, so the database row and the
  // managed database use the same path that came with the id.
  workspace_path_ = resolved->canonical_path.string();
  workspace_id_ = resolved->workspace_id;
  Logger::Instance().SetWorkspaceId(workspace_id_);
  return 0;
}

int EngineApplication::AcquireWorkspace() {
  // Stored in the member before Acquire runs, so Shutdown calls Release whatever the outcome was.
  workspace_guard_ = std::make_unique<WorkspaceSingleton>(paths_->runtime);
  switch (workspace_guard_->Acquire(workspace_id_)) {
    case WorkspaceSingleton::Outcome::kAcquired:
      return 0;
    case WorkspaceSingleton::Outcome::kAlreadyRunning:
      Info("already_running",
           "Another engine already owns this workspace; exiting without changes");
      return kExitAlreadyRunning;
    // Leaves the switch for the failure path below. With no default label, compilers can warn when
    // a new Outcome is not handled.
    case WorkspaceSingleton::Outcome::kFailed:
      break;
  }
  LogFailure(kComponent, "singleton_failed", workspace_guard_->last_error());
  return kExitInternalFailure;
}

int EngineApplication::ReceiveBootstrap(const EngineCommandLine& command_line) {
  SweepStaleBootstrapFiles(paths_->runtime.string());
  // A non-zero handle wins even if a file is also named; 0 stands for no handle.
  Result<BootstrapPayload> payload = command_line.bootstrap_handle != 0
                                         ? ReadBootstrapFromHandle(command_line.bootstrap_handle)
                                         : ReadBootstrapFromFile(command_line.bootstrap_file);
  if (payload.failed()) {
    LogFailure(kComponent, "bootstrap_failed", payload.error());
    return kExitBootstrapFailure;
  }
  // The token is stored and registered as a secret before the payload is checked, so the mismatch
  // entries below are already written with redaction in place. On a mismatch Run wipes it.
  session_token_ = payload->session_token;
  RegisterTokenSecrets();
  if (payload->workspace_id != workspace_id_) {
    LogError(kComponent, "bootstrap_workspace_mismatch",
             "The bootstrap payload names a different workspace than the command line");
    return kExitBootstrapFailure;
  }
  // Only the major number must match. With kProtocolMajor at 1, a payload carrying 2 ends the
  // engine with kExitBootstrapFailure.
  if (payload->protocol_major != kProtocolMajor) {
    LogError(kComponent, "bootstrap_protocol_mismatch",
             "The desktop shell speaks an incompatible protocol major version");
    return kExitBootstrapFailure;
  }
  return 0;
}

// Registers the token both as raw bytes and as hex text, since either form could reach a log. Hex
// doubles the length, so a 16-byte token gives 32 characters. The two local copies are wiped
// before they are freed.
void EngineApplication::RegisterTokenSecrets() {
  std::string raw(session_token_.begin(), session_token_.end());
  std::string hex = HexEncode(session_token_);
  RegisterSecret(raw);
  RegisterSecret(hex);
  SecureWipe(raw.data(), raw.size());
  SecureWipe(hex.data(), hex.size());
}

void EngineApplication::WipeSessionToken() {
  // Must precede clear: afterwards size() is 0 and no byte would be overwritten.
  // StartControlChannel and PublishDescriptor must have used the token by the time it is wiped.
  SecureWipe(session_token_.data(), session_token_.size());
  session_token_.clear();
  session_token_.shrink_to_fit();
}

int EngineApplication::CreateIdentity() {
  Result<std::string> instance = NewUuid();
  if (instance.failed()) {
    LogFailure(kComponent, "instance_id_failed", instance.error());
    return kExitInternalFailure;
  }
  engine_instance_id_ = std::move(instance).value();
  Logger::Instance().SetEngineInstanceId(engine_instance_id_);
  Result<ProcessIdentity> identity = CurrentProcessIdentity();
  if (identity.failed()) {
    LogFailure(kComponent, "process_identity_failed", identity.error());
    return kExitInternalFailure;
  }
  process_identity_ = *identity;
  // Made last, when both identities are known. Its existence is what sends Shutdown down the full
  // path, so every step after this one may fail and still have its components stopped and freed.
  lifecycle_ = std::make_unique<EngineLifecycle>(std::string(kEngineVersionText), kProtocolMajor,
                                                 kProtocolMinor, engine_instance_id_, workspace_id_,
                                                 process_identity_);
  return 0;
}

int EngineApplication::OpenDatabase(const EngineCommandLine& command_line) {
  // Unmanaged engines share this one file whatever their workspace, so the workspace is recorded
  // in it by id.
  fs::path file = paths_->data / "quarnelo.db";
  if (command_line.managed) {
    file = fs::path(workspace_path_) / "managed.db";
    Info("database_managed_isolated", "The managed database lives inside the Kiv workspace");
  }
  if (Status opened = database_.Open(file); opened.failed()) {
    LogFailure(kComponent, "database_open_failed", opened.error());
    return kExitDatabaseFailure;
  }
  // Runs before the first write, so the row and metadata below meet the current schema. Failing to
  // open or migrate ends start-up; failing to store those two is only logged.
  if (Status migrated = database_.Migrate(); migrated.failed()) {
    LogFailure(kComponent, "migrations_failed", migrated.error());
    return kExitDatabaseFailure;
  }
  // A Linux path may hold any bytes; what the engine stores is UTF-8.
  if (Status row = database_.RecordWorkspace(workspace_id_, MakeValidUtf8(workspace_path_));
      row.failed()) {
    LogFailure(kComponent, "workspace_row_failed", row.error());
  }
  if (Status meta = database_.SetMetadata("last_engine_version", kEngineVersionText);
      meta.failed()) {
    LogFailure(kComponent, "metadata_failed", meta.error());
  }
  return 0;
}

// The persistence thread stores what the render and mix threads change, so neither ever
// serialises or writes a value itself.
int EngineApplication::StartPersistence() {
  // Needs the migrated database, and comes before the scenes and audio whose changes it stores.
  if (Status started = metadata_writer_.Start(); started.failed()) {
    LogFailure(kComponent, "persistence_start_failed", started.error());
    return kExitInternalFailure;
  }
  return 0;
}

int EngineApplication::StartControlChannel() {
  // The name includes the instance id, so each run gets its own pipe even for the same workspace;
  // clients learn it from the descriptor.
  pipe_name_ = ipc::BuildControlPipeName(workspace_id_, engine_instance_id_);
  // The dispatcher keeps to objects this class owns through raw pointers, so lifecycle_ and
  // shutdown_signal_ must outlive it. The token must still be intact here.
  dispatcher_ = std::make_unique<ipc::ControlDispatcher>(lifecycle_.get(), shutdown_signal_.get(),
                                                         session_token_, workspace_id_,
                                                         kProtocolMajor, kProtocolMinor);
  pipe_server_ = std::make_unique<ipc::PipeServer>(dispatcher_.get(), shutdown_signal_.get());
  ipc::PipeServerOptions options;
  options.pipe_name = pipe_name_;
  if (Status started = pipe_server_->Start(std::move(options)); started.failed()) {
    LogFailure(kComponent, "pipe_start_failed", started.error());
    return kExitIpcFailure;
  }
  // Clients may connect from here on; requests for absent subsystems are answered as such.
  Result<std::u16string> sddl = ipc::BuildCurrentUserSddl();
  // The pipe server is already running at this point; returning the code is enough, as Run calls
  // Shutdown, which stops it.
  if (sddl.failed()) {
    LogFailure(kComponent, "preview_sddl_failed", sddl.error());
    return kExitIpcFailure;
  }
  texture_access_ = std::move(sddl).value();
  return 0;
}

int EngineApplication::PublishDescriptor() {
  RuntimeDescriptor descriptor;
  descriptor.engine_instance_id = engine_instance_id_;
  // A process id can be reused after the process ends; together with the creation time it names
  // this one process.
  descriptor.pid = process_identity_.pid;
  descriptor.process_creation_time_100ns = process_identity_.creation_time_100ns;
  descriptor.process_start_unix_ms = process_identity_.StartUnixMilliseconds();
  descriptor.workspace_id = workspace_id_;
  descriptor.pipe_name = WideToUtf8(pipe_name_);
  descriptor.protocol_major = kProtocolMajor;
  descriptor.protocol_minor = kProtocolMinor;
  descriptor.engine_version = std::string(kEngineVersionText);
  descriptor.created_at_unix_ms = UnixMilliseconds();
  // Puts the protected form of the token into the descriptor, so it has to run before the wipe
  // below.
  if (Status protectd = ProtectSessionToken(descriptor, session_token_); protectd.failed()) {
    LogFailure(kComponent, "descriptor_token_failed", protectd.error());
    return kExitInternalFailure;
  }
  WipeSessionToken();
  descriptor_path_ =
      std::make_unique<std::string>(RuntimeDescriptorPath(*paths_, workspace_id_).string());
  if (Status published = PublishRuntimeDescriptor(*descriptor_path_, descriptor);
      published.failed()) {
    LogFailure(kComponent, "descriptor_publish_failed", published.error());
    return kExitInternalFailure;
  }
  // Set only after a successful publish, so RemoveDescriptor does nothing when start-up failed
  // earlier.
  descriptor_published_ = true;
  return 0;
}

int EngineApplication::EnterRunning(const EngineCommandLine& command_line) {
  // The state changes before the event goes out, so a client that reacts to the started event by
  // asking for the state finds the engine running.
  lifecycle_->SetState(kLifecycleRunning);
  Broadcast([](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
    return dispatcher.MakeEngineStartedEvent(sequence);
  });
  // Shares event_sequence_ with Broadcast, so heartbeats and other events draw their numbers from
  // one counter. It starts after the started event has been published.
  heartbeat_ = std::make_unique<ipc::HeartbeatPublisher>(pipe_server_.get(), dispatcher_.get(),
                                                         shutdown_signal_.get(), &event_sequence_,
                                                         command_line.heartbeat_interval_ms);
  if (Status started = heartbeat_->Start(); started.failed()) {
    LogFailure(kComponent, "heartbeat_start_failed", started.error());
    return kExitInternalFailure;
  }
  Info("startup_complete", "Engine is running",
       Fields{{"pid", process_identity_.pid},
              {"engine_instance_id", engine_instance_id_},
              {"workspace_id", workspace_id_}});
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void EngineApplication::Shutdown() {
  // Start-up ended before CreateIdentity finished, so there is no database, persistence thread or
  // pipe server to stop; only the guard and the log may need closing.
  if (!lifecycle_) {
    if (workspace_guard_) workspace_guard_->Release();
    Logger::Instance().Close();
    return;
  }
  // Makes a repeated call harmless: DestroyComponents leaves lifecycle_ alive so that this state
  // can still be read.
  if (lifecycle_->GetState() == kLifecycleStopping) return;
  // The first request fixes the reason. After a stop requested elsewhere this changes nothing;
  // after a failed start-up, where nobody asked, it supplies the unspecified reason that Reason
  // then returns.
  shutdown_signal_->Request(kShutdownReasonUnspecified);
  const std::int32_t reason = shutdown_signal_->Reason();
  lifecycle_->SetState(kLifecycleStopping);
  ShutdownRemoteControl();
  Info("shutdown_begin", "Engine shutting down", Fields{{"reason", ShutdownReasonName(reason)}});
  StopComponents(reason);
  // Every thread that changes a persisted value has ended: what is still marked is stored now.
  metadata_writer_.Stop();
  // Follows the metadata writer's Stop, which still needs the open database for its last stores.
  database_.Close();
  RemoveDescriptor();
  DestroyComponents();
  // The guard goes only after the database is closed and the descriptor dealt with, so the next
  // engine for this workspace does not overlap with that work.
  if (workspace_guard_) workspace_guard_->Release();
  Info("shutdown_complete", "Engine stopped cleanly");
  Logger::Instance().Close();
}

void EngineApplication::StopComponents(std::int32_t reason) {
  // Consumers of frames stop before the renderer that feeds them.
  StopOutputs();
  StopSafeIndicator();
  StopVirtualCamera();
  // The audio sink and engine stop after the renderer, once this build has them.
  StopRenderer();
  StopAudio();
  // Stopped before the stopping event is sent, so that no heartbeat follows it. The null tests
  // here cover a start-up that failed midway.
  if (heartbeat_) heartbeat_->Stop();
  if (pipe_server_) {
    Broadcast([reason](const ipc::ControlDispatcher& dispatcher, std::uint64_t sequence) {
      return dispatcher.MakeEngineStoppingEvent(reason, sequence);
    });
    // Gives queued messages, the stopping event among them, up to 1500 ms to leave before Stop
    // closes the channel.
    pipe_server_->Drain(kDrainTimeoutMs);
    pipe_server_->Stop();
  }
}

void EngineApplication::RemoveDescriptor() {
  if (!descriptor_published_ || !descriptor_path_) return;
  std::error_code ec;
  // The overload with an error code does not throw; a file that is absent or cannot be examined
  // counts as nothing to remove.
  if (!fs::exists(*descriptor_path_, ec)) return;
  // The instance id is passed so that a descriptor belonging to another engine run is left alone.
  if (Status removed = RemoveRuntimeDescriptorIfOwned(*descriptor_path_, engine_instance_id_);
      removed.failed()) {
    LogWarn(kComponent, "descriptor_remove_skipped",
            "The runtime descriptor was left in place because it is not ours");
  }
}

void EngineApplication::DestroyComponents() {
  DestroyOutputs();
  DestroyVirtualCamera();
  DestroySafeIndicator();
  // The virtual-camera owners follow once this build has them; each owner is cleared before its
  // object is destroyed.
  DestroyAudio();
  // The adapters' dispatcher slots are cleared here, so dispatcher_ must still exist; it is freed
  // further down.
  DestroySceneAndPreviewAdapters();
  renderer_.reset();
  plugin::ShutdownPluginHosts();  // the renderer's filter chains have handed every host over
  DestroySceneCollections();
  // The heartbeat points at the server and the dispatcher, and the server at the dispatcher, so
  // the three are freed in that order.
  heartbeat_.reset();
  pipe_server_.reset();
  dispatcher_.reset();
  descriptor_path_.reset();
}

}  // namespace quarnelo
