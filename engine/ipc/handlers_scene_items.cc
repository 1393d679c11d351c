// Capture-source and scene-item handlers of ControlDispatcher, over the SceneController. Each
// calls its slot once, reads the edited scene back where the response carries it, and maps a
// refusal to its error code; events published inside the slot precede the response because the
// reply is queued only after the handler returns.

#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "ipc/conversions.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/handlers_common.h"
#include "ipc/scene_controller.h"

namespace quarnelo::ipc {
namespace pb = control::v1;

using handlers::Fail;
using handlers::kComponent;
using handlers::NotFoundFor;
using handlers::Reply;

namespace {

constexpr std::string_view kNoCaptureSubsystem = "This engine has no capture subsystem";

// Legacy clients (below this minor) see capture cards only as cameras.
constexpr std::uint32_t kCaptureCardMinor = 16;
// Clients from this minor on may ask for network sender discovery.
constexpr std::uint32_t kDiscoveryMinor = 18;

// Used by all handlers of this file when scene_controller() gives null. The scenes handlers test
// the same controller but answer with their own wording.
DispatchResult NoCaptureSubsystem(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, kNoCaptureSubsystem);
}

// Capture cards are kept next to cameras because a legacy client that asks for cameras is to be
// shown cards as cameras too. It is consulted only for that one listing; other listings go out as
// the controller returned them.
bool KeptInLegacyCameraListing(const CaptureSourceDescriptor& entry) {
  return entry.kind == CaptureSourceKind::kCamera || entry.kind == CaptureSourceKind::kCaptureCard;
}

}  // namespace

// The negotiated minor decides both what is asked and how it is shown. With minor 15 and the
// camera filter, the controller is asked for kNone without discovery and the loop narrows the
// list. With minor 17 the client's filter is passed on but discovery stays off. From minor 18 the
// client's discovery_active flag is honoured.
DispatchResult ControlDispatcher::HandleEnumerateCaptureSources(
    const pb::Envelope& request, const pb::EnumerateCaptureSourcesRequest& message,
    std::uint32_t negotiated_minor) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  // The bound is exclusive: minor 15 is legacy, minor 16 already gets capture cards as their own
  // kind.
  const bool legacy = negotiated_minor < kCaptureCardMinor;
  const bool legacy_camera_listing =
      legacy && message.kind_filter() == pb::CAPTURE_SOURCE_KIND_CAMERA;
  // The legacy camera listing asks with kNone, not with the camera kind, so that capture cards can
  // be in the result as well. The loop below then drops what is neither. Passing the client's
  // filter straight through would leave the cards out.
  Result<std::vector<CaptureSourceDescriptor>> listed =
      legacy_camera_listing
          ? scene->EnumerateCaptureSources(CaptureSourceKind::kNone, false)
          : scene->EnumerateCaptureSources(
                FromProtoCaptureSourceKind(message.kind_filter()),
                negotiated_minor >= kDiscoveryMinor && message.discovery_active());
  // The client sees a fixed text and INTERNAL; the controller's error code is kept in the log.
  if (listed.failed()) {
    LogWarn(kComponent, "enumerate_sources_failed", "Capture sources could not be listed",
            {{"error_code", OutgoingText(listed.error().code)}});
    return Fail(request, pb::ERROR_CODE_INTERNAL, "The capture sources could not be listed");
  }

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::EnumerateCaptureSourcesResponse* out =
      reply.mutable_response()->mutable_enumerate_capture_sources();
  for (const CaptureSourceDescriptor& entry : listed.value()) {
    if (legacy_camera_listing && !KeptInLegacyCameraListing(entry)) continue;
    // This holds for legacy clients with any filter, not just the camera listing. A card is
    // rewritten as a camera only if it carries a camera_source_id; one with an empty id has no
    // camera to stand for it and goes out as its own descriptor. A minor 16 client never takes
    // this branch.
    if (legacy && entry.kind == CaptureSourceKind::kCaptureCard &&
        !entry.camera_source_id.empty()) {
      ToProtoCaptureSourceAsCamera(entry, out->add_sources());
    } else {
      ToProtoCaptureSourceDescriptor(entry, out->add_sources());
    }
  }
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleAddSceneItem(const pb::Envelope& request,
                                                     const pb::AddSceneItemRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  // Presence is tested, not value: a transform that was sent is converted even when its numbers
  // are all zero. Only an absent one is replaced by four zeros and true.
  const SceneItemTransform transform = message.has_transform()
                                           ? FromProtoSceneItemTransform(message.transform())
                                           : SceneItemTransform{0, 0, 0, 0, true};
  Result<SceneItem> added = scene->AddSceneItem(FromProtoCaptureSourceKind(message.kind()),
                                                message.source_id(), transform);
  // Unlike the listing above, the controller's message is given to the client, since a refusal
  // here answers what the client asked for. All refusals share INVALID_ARGUMENT, so the code alone
  // does not tell them apart.
  if (added.failed()) {
    LogWarn(kComponent, "add_scene_item_refused", "A scene source was refused",
            {{"error_code", OutgoingText(added.error().code)}});
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, added.error().message);
  }

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::AddSceneItemResponse* out = reply.mutable_response()->mutable_add_scene_item();
  // The item comes from the slot's result, while the scene is fetched by a second call. That call
  // must follow the add, so that the scene in the response is the edited one.
  ToProtoSceneItem(added.value(), out->mutable_item());
  ToProtoSceneState(scene->GetScene(), out->mutable_scene());
  LogInfo(kComponent, "add_scene_item", "A source was added to the scene",
          {{"item_id", out->item().item_id()}, {"source_id", out->item().source_id()}});
  return Reply(std::move(reply));
}

// Removing has no error path beyond the missing subsystem. If the controller removed nothing, the
// response says removed = false and still carries the current scene, so the client can bring its
// view up to date.
DispatchResult ControlDispatcher::HandleRemoveSceneItem(const pb::Envelope& request,
                                                        const pb::RemoveSceneItemRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  const bool removed = scene->RemoveSceneItem(message.item_id());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::RemoveSceneItemResponse* out = reply.mutable_response()->mutable_remove_scene_item();
  out->set_removed(removed);
  ToProtoSceneState(scene->GetScene(), out->mutable_scene());
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetSceneItem(const pb::Envelope& request,
                                                     const pb::SetSceneItemRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  // The item id and the changes sit in the same message, so the converter takes the whole message
  // and the id is passed separately. A failure of any kind is answered with NOT_FOUND, and the
  // scene is then not read back.
  Status status = scene->SetSceneItem(message.item_id(), FromProtoSceneItemUpdate(message));
  if (status.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, status.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneState(scene->GetScene(),
                    reply.mutable_response()->mutable_set_scene_item()->mutable_scene());
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetSceneItemFilters(
    const pb::Envelope& request, const pb::SetSceneItemFiltersRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  Status status =
      scene->SetSceneItemFilters(message.item_id(), FromProtoVideoFilters(message.filters()));
  if (status.failed()) {
    // The reply code depends on the controller's error code here: NotFoundFor is given
    // scene.unknown_item as the code that stands for a missing item. If the controller renames
    // that code, this list must follow.
    return Fail(request, NotFoundFor(status.error(), {"scene.unknown_item"}),
                status.error().message);
  }

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneState(scene->GetScene(),
                    reply.mutable_response()->mutable_set_scene_item_filters()->mutable_scene());
  return Reply(std::move(reply));
}

// Creates or edits a group through one slot and answers with both the group's id and the whole
// scene.
DispatchResult ControlDispatcher::HandleSetSceneGroup(const pb::Envelope& request,
                                                      const pb::SetSceneGroupRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  // The ids are copied out of the const message into a vector the slot can take over. Order and
  // duplicates are kept, and an empty list is passed on as an empty vector; judging them is left
  // to the controller.
  std::vector<std::string> members(message.member_item_ids().begin(),
                                   message.member_item_ids().end());
  Result<std::string> group = scene->SetSceneGroup(message.group_item_id(), std::move(members));
  if (group.failed()) {
    // Two codes are listed because the request names two sorts of id, the group and its members,
    // and either may be unknown. The message passed along tells the client which one it was.
    return Fail(request, NotFoundFor(group.error(), {"scene.unknown_group", "scene.unknown_item"}),
                group.error().message);
  }

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::SetSceneGroupResponse* out = reply.mutable_response()->mutable_set_scene_group();
  // The id comes from the slot's result and not from the request, so the client must use this one
  // in later calls.
  out->set_group_item_id(OutgoingText(group.value()));
  ToProtoSceneState(scene->GetScene(), out->mutable_scene());
  return Reply(std::move(reply));
}

// A plain read: the scene is converted in the same way as after an edit, so clients can handle
// this response and the edit responses alike.
DispatchResult ControlDispatcher::HandleGetScene(const pb::Envelope& request,
                                                 const pb::GetSceneRequest& /*message*/) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoCaptureSubsystem(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneState(scene->GetScene(),
                    reply.mutable_response()->mutable_get_scene()->mutable_scene());
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
