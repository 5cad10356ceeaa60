#pragma once
// A team's chat hooks: Slack-compatible incoming webhooks, or signed
// webhook events, that hear of its incidents. Only owners see and change
// them: a hook's URL is itself the right to post into the channel.
#include <memory>

#include "db/db.h"
#include "http/request.h"

namespace mirvak::admin {

PoolHandler handleListChatHooks;
// A webhook hook's answer holds its signing secret, once.
PoolHandler handleCreateChatHook, handleDeleteChatHook;

}  // namespace mirvak::admin
