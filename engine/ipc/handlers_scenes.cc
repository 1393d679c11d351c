// Scene, studio-mode, transition and scene-collection handlers of ControlDispatcher, over the
// SceneController. A refusal of the first slot is answered with the handler's code and the
// controller's message, and nothing is read back; otherwise the slots the response needs are read
// one after another (not one atomic snapshot). Strings are passed exactly as received.

#include <string>
#include <utility>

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

// Returned by the handlers of this file when scene_controller() gives null, before any slot is
// called. The code is the one also used for bad arguments, so the text is what tells a client that
// the subsystem is absent.
DispatchResult NoSceneSubsystem(const pb::Envelope& request) {
  return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, "This engine has no scene subsystem");
}

}  // namespace

// Gathers scenes, active ids, studio mode, transition settings and collections by separate calls.
// No slot used here reports failure, so once the controller exists the answer is a success, with
// empty lists if there is nothing to list.
DispatchResult ControlDispatcher::HandleListScenes(const pb::Envelope& request,
                                                   const pb::ListScenesRequest& /*message*/) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::ListScenesResponse* out = reply.mutable_response()->mutable_list_scenes();
  for (const SceneDescriptor& descriptor : scene->ListScenes()) {
    ToProtoSceneDescriptor(descriptor, out->add_scenes());
  }
  // Each getter is a call of its own, so a change made between two of them can show in one field
  // and not in another. For example, the active id may name a scene created after the list above
  // was read.
  out->set_active_scene_id(OutgoingText(scene->GetActiveSceneId()));
  out->set_studio_mode(scene->IsStudioModeEnabled());
  out->set_preview_scene_id(OutgoingText(scene->GetPreviewSceneId()));
  ToProtoTransitionSettings(scene->GetTransitionSettings(), out->mutable_transition_settings());
  for (const SceneCollectionDescriptor& collection : scene->ListSceneCollections()) {
    ToProtoSceneCollectionDescriptor(collection, out->add_collections());
  }
  out->set_active_collection_id(OutgoingText(scene->GetActiveSceneCollectionId()));
  return Reply(std::move(reply));
}

// The new scene is described from the slot's result, so no read-back is needed and the response
// shows what the controller created, even if its name differs from the requested one.
DispatchResult ControlDispatcher::HandleCreateScene(const pb::Envelope& request,
                                                    const pb::CreateSceneRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<SceneDescriptor> created = scene->CreateScene(message.name());
  if (created.failed()) {
    // The name is not checked in this handler; whatever the controller refuses about it comes back
    // with its own message.
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, created.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::CreateSceneResponse* out = reply.mutable_response()->mutable_create_scene();
  ToProtoSceneDescriptor(created.value(), out->mutable_scene());
  // The id is read from the filled response, so this must stay after the conversion and before
  // reply is moved into the return.
  LogInfo(kComponent, "create_scene", "A scene was created",
          {{"scene_id", out->scene().scene_id()}});
  return Reply(std::move(reply));
}

// Refusals share one code whatever their cause, so a client has to read the message to learn why
// the scene was kept.
DispatchResult ControlDispatcher::HandleRemoveScene(const pb::Envelope& request,
                                                    const pb::RemoveSceneRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Status status = scene->RemoveScene(message.scene_id());
  if (status.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // Always true at this point, because a refusal has already returned an error. That differs from
  // removing a scene item, where false is a normal answer.
  reply.mutable_response()->mutable_remove_scene()->set_removed(true);
  return Reply(std::move(reply));
}

// Hands the scene id, transition and duration to the controller in one call, then reports the
// active scene by asking for it again.
DispatchResult ControlDispatcher::HandleSwitchScene(const pb::Envelope& request,
                                                    const pb::SwitchSceneRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  // The duration goes through as received, zero included; no range is applied here.
  Status status = scene->SwitchScene(
      message.scene_id(), FromProtoSceneTransition(message.transition()), message.duration_ms());
  if (status.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, status.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // The id is read back after the switch and not copied from the request, so the response tells
  // which scene the controller holds as active at that moment.
  reply.mutable_response()->mutable_switch_scene()->set_active_scene_id(
      OutgoingText(scene->GetActiveSceneId()));
  return Reply(std::move(reply));
}

// SetStudioMode reports no result, so the handler cannot answer with a refusal. The client finds
// out what happened from the two values read back below.
DispatchResult ControlDispatcher::HandleSetStudioMode(const pb::Envelope& request,
                                                      const pb::SetStudioModeRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  scene->SetStudioMode(message.enabled());
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::SetStudioModeResponse* out = reply.mutable_response()->mutable_set_studio_mode();
  // Both getters must run after the set call. The preview id is included because the client needs
  // it together with the mode, without a further request.
  out->set_enabled(scene->IsStudioModeEnabled());
  out->set_preview_scene_id(OutgoingText(scene->GetPreviewSceneId()));
  // The log holds the value that was asked for, while the response holds the state read back from
  // the controller.
  LogInfo(kComponent, "studio_mode", "Studio mode changed",
          {{"enabled", message.enabled() ? "true" : "false"}});
  return Reply(std::move(reply));
}

DispatchResult ControlDispatcher::HandleSetPreviewScene(const pb::Envelope& request,
                                                        const pb::SetPreviewSceneRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Status status = scene->SetPreviewScene(message.scene_id());
  if (status.failed()) {
    // NotFoundFor picks the reply code from the controller's error code. The string belongs to the
    // render prefix, not the scene prefix used by the item handlers, and has to match what the
    // controller reports.
    return Fail(request, NotFoundFor(status.error(), {"render.scene_unknown"}),
                status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  reply.mutable_response()->mutable_set_preview_scene()->set_preview_scene_id(
      OutgoingText(scene->GetPreviewSceneId()));
  return Reply(std::move(reply));
}

// Takes no scene id: the request carries just the kind of transition and its duration, and the
// controller works out the scenes itself.
DispatchResult ControlDispatcher::HandleTransition(const pb::Envelope& request,
                                                   const pb::TransitionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Status status =
      scene->Transition(FromProtoSceneTransition(message.transition()), message.duration_ms());
  if (status.failed()) {
    // There is no id in the request that could be unknown, so a refusal is answered as an invalid
    // argument and not as NOT_FOUND.
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  pb::TransitionResponse* out = reply.mutable_response()->mutable_transition();
  // Both ids are read after the call, since a transition may change the preview scene as well as
  // the active one. They come from two calls, so they are not guaranteed to describe the same
  // instant.
  out->set_active_scene_id(OutgoingText(scene->GetActiveSceneId()));
  out->set_preview_scene_id(OutgoingText(scene->GetPreviewSceneId()));
  return Reply(std::move(reply));
}

// Replaces the whole record of settings and does not merge. A client that wants to change the
// duration alone must send the other fields too: a message with only duration_ms = 300 also sets
// an empty stinger path and a transition point of 0.
DispatchResult ControlDispatcher::HandleSetSceneTransition(
    const pb::Envelope& request, const pb::SetSceneTransitionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  // Every requested field replaces the record's default, zero included.
  SceneTransitionSettings settings;
  settings.kind = FromProtoSceneTransition(message.kind());
  settings.duration_ms = message.duration_ms();
  settings.stinger_path = message.stinger_path();
  settings.stinger_transition_point_ms = message.stinger_transition_point_ms();
  // The record is given away here, so settings must not be read afterwards. The response is built
  // from the controller's copy instead.
  Status status = scene->SetTransitionSettings(std::move(settings));
  if (status.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoTransitionSettings(
      scene->GetTransitionSettings(),
      reply.mutable_response()->mutable_set_scene_transition()->mutable_settings());
  return Reply(std::move(reply));
}

// Follows the same pattern as creating a scene: one slot call, then the descriptor it returned is
// converted. The handler does not make the new collection active.
DispatchResult ControlDispatcher::HandleCreateSceneCollection(
    const pb::Envelope& request, const pb::CreateSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<SceneCollectionDescriptor> created = scene->CreateSceneCollection(message.name());
  if (created.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, created.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneCollectionDescriptor(
      created.value(),
      reply.mutable_response()->mutable_create_scene_collection()->mutable_collection());
  return Reply(std::move(reply));
}

// On success the reply carries the descriptor returned by the slot, so the client sees the name as
// the controller stored it.
DispatchResult ControlDispatcher::HandleRenameSceneCollection(
    const pb::Envelope& request, const pb::RenameSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<SceneCollectionDescriptor> renamed =
      scene->RenameSceneCollection(message.collection_id(), message.name());
  // Any failure is answered with NOT_FOUND, including one about the new name. The controller's
  // message carries the actual reason.
  if (renamed.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, renamed.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneCollectionDescriptor(
      renamed.value(),
      reply.mutable_response()->mutable_rename_scene_collection()->mutable_collection());
  return Reply(std::move(reply));
}

// The collection_id names the source and name is meant for the copy. The descriptor sent back is
// that of the copy, so its id is the one to use for it from then on.
DispatchResult ControlDispatcher::HandleDuplicateSceneCollection(
    const pb::Envelope& request, const pb::DuplicateSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<SceneCollectionDescriptor> copy =
      scene->DuplicateSceneCollection(message.collection_id(), message.name());
  // Answers INVALID_ARGUMENT where renaming answers NOT_FOUND, so a client cannot treat the codes
  // of the two requests alike.
  if (copy.failed()) return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, copy.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneCollectionDescriptor(
      copy.value(),
      reply.mutable_response()->mutable_duplicate_scene_collection()->mutable_collection());
  return Reply(std::move(reply));
}

// As with removing a scene, the response field is never false: a collection that could not be
// removed is reported as an error with the controller's message.
DispatchResult ControlDispatcher::HandleRemoveSceneCollection(
    const pb::Envelope& request, const pb::RemoveSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Status status = scene->RemoveSceneCollection(message.collection_id());
  if (status.failed()) {
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, status.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  reply.mutable_response()->mutable_remove_scene_collection()->set_removed(true);
  return Reply(std::move(reply));
}

// The reply holds just the id of the active collection. The scenes that go with it are not
// included, so a client that shows them has to ask for the list again.
DispatchResult ControlDispatcher::HandleSwitchSceneCollection(
    const pb::Envelope& request, const pb::SwitchSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Status status = scene->SwitchSceneCollection(message.collection_id());
  if (status.failed()) return Fail(request, pb::ERROR_CODE_NOT_FOUND, status.error().message);

  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // Read back after the switch, so it is the controller's view and not an echo of the requested
  // id.
  reply.mutable_response()->mutable_switch_scene_collection()->set_active_collection_id(
      OutgoingText(scene->GetActiveSceneCollectionId()));
  return Reply(std::move(reply));
}

// Returns the collection as one string inside the response. The handler neither parses nor logs
// it, and it does not write a file.
DispatchResult ControlDispatcher::HandleExportSceneCollection(
    const pb::Envelope& request, const pb::ExportSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<std::string> document = scene->ExportSceneCollection(message.collection_id());
  if (document.failed()) {
    return Fail(request, pb::ERROR_CODE_NOT_FOUND, document.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  // The document passes through OutgoingText like the ids and names of the other responses, while
  // the import below hands its text to the controller as received.
  reply.mutable_response()->mutable_export_scene_collection()->set_document(
      OutgoingText(document.value()));
  return Reply(std::move(reply));
}

// Counterpart of the export: the document travels in the request and the controller alone decides
// if it can be used.
DispatchResult ControlDispatcher::HandleImportSceneCollection(
    const pb::Envelope& request, const pb::ImportSceneCollectionRequest& message) {
  SceneController* scene = scene_controller();
  if (scene == nullptr) return NoSceneSubsystem(request);

  Result<SceneCollectionDescriptor> imported = scene->ImportSceneCollection(message.document());
  if (imported.failed()) {
    // A document that is refused is an invalid argument, because the fault lies in what was sent
    // and no id is looked up. On success the descriptor tells the client the id under which the
    // collection was stored.
    return Fail(request, pb::ERROR_CODE_INVALID_ARGUMENT, imported.error().message);
  }
  pb::Envelope reply = MakeResponseEnvelope(request.message_id());
  ToProtoSceneCollectionDescriptor(
      imported.value(),
      reply.mutable_response()->mutable_import_scene_collection()->mutable_collection());
  return Reply(std::move(reply));
}

}  // namespace quarnelo::ipc
