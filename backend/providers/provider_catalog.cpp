/*
 * Builds the profiles that ship with the program and refreshes saved copies of them.
 * builtin_providers assembles a new map on each call: the hosted services pass through one shared
 * template, hosted, while the local router, the custom endpoint and the demo have builders of
 * their own. The order of insertion becomes the order of the map. apply_catalog_fields then
 * carries the descriptive fields of a catalog profile over to a saved one and leaves the user's
 * settings alone.
 */
#include "providers/provider_catalog.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace veltrin::providers {

namespace {

// Plain chat services: chat completions with usage and a model list.
ProviderCapabilities chat_capabilities() {
  // Flags not set here keep the defaults of ProviderCapabilities.
  ProviderCapabilities c;
  c.supports_chat_completions = true;
  c.supports_usage = true;
  c.supports_model_listing = true;
  return c;
}

// Chat services that also speak the Responses API and accept an effort.
ProviderCapabilities responses_capabilities() {
  // Starts from the chat set, so a flag added there also reaches the services that use this one.
  ProviderCapabilities c = chat_capabilities();
  c.supports_responses = true;
  c.supports_reasoning_effort = true;
  return c;
}

// The catalog's values for one hosted service, passed by designated initializers, which must
// follow the order of these members. The string_view members own nothing: they point at literals
// here, and hosted copies them into the profile. Only the models are owned, so that they can be
// moved on.
struct HostedService {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  ProviderType type;
  ProtocolMode protocol;
  std::string_view base_url;
  std::string_view key_url;
  std::string_view docs_url;
  std::string_view key_env;
  std::string_view default_model;
  std::vector<std::string> models;
  ProviderCapabilities capabilities;
};

// A hosted service that needs the user's key.
ProviderProfile hosted(HostedService s) {
  ProviderProfile p;
  // The id doubles as preset_id, which ties a profile to its catalog entry.
  p.id = s.id;
  p.preset_id = s.id;
  p.display_name = s.display_name;
  p.description = s.description;
  p.key_url = s.key_url;
  p.docs_url = s.docs_url;
  p.provider_type = s.type;
  p.protocol_mode = s.protocol;
  // BaseUrl takes a std::string or a C string, not a view, hence the explicit conversion. It also
  // drops trailing slashes.
  p.base_url = std::string(s.base_url);
  // Stores the name under which the key is looked up, such as DEEPSEEK_API_KEY, and not the key
  // itself.
  p.api_key_reference = std::string(s.key_env);
  p.requires_api_key = true;
  p.default_model = s.default_model;
  // Must run before the move on the next line, which empties s.models. Two listed models give
  // recommended; siliconflow lists none and gets ModelSource::none.
  p.model_source = s.models.empty() ? ModelSource::none : ModelSource::recommended;
  p.available_models = std::move(s.models);
  p.capabilities = s.capabilities;
  return p;
}

ProviderProfile ccswitch() {
  ProviderProfile p;
  p.id = "ccswitch";
  p.preset_id = "ccswitch";
  p.display_name = "CC Switch";
  p.description = "使用本机路由，由 CC Switch 管理上游密钥与故障转移。";
  p.docs_url = "https://github.com/farion1231/cc-switch";
  p.provider_type = ProviderType::ccswitch_local;
  p.protocol_mode = ProtocolMode::auto_detect;
  p.base_url = std::string(DEFAULT_CCSWITCH_URL);
  // The router holds the upstream keys itself, so this profile takes none and has no
  // api_key_reference.
  p.supports_api_key = false;
  p.default_model = "";
  p.reasoning_effort = ReasoningEffort::ultra;
  p.timeout_seconds = 120;
  p.local_only = true;
  // The one built-in that is switched active here, so a fresh catalog starts with the local router
  // selected.
  p.is_active = true;
  p.capabilities = responses_capabilities();
  return p;
}

ProviderProfile custom() {
  ProviderProfile p;
  p.id = "custom";
  p.preset_id = "custom";
  p.display_name = "自定义兼容接口";
  p.description = "用于 OpenAI-compatible 中转站或自托管服务。";
  p.provider_type = ProviderType::openai_compatible;
  p.protocol_mode = ProtocolMode::auto_detect;
  p.base_url = "http://127.0.0.1:8080/v1";
  // Names a place for a key, but unlike hosted does not set requires_api_key, because a
  // self-hosted server may work without one.
  p.api_key_reference = "VELTRIN_CUSTOM_API_KEY";
  p.default_model = "";
  p.capabilities = chat_capabilities();
  return p;
}

ProviderProfile mock() {
  ProviderProfile p;
  p.id = "mock";
  p.preset_id = "mock";
  p.display_name = "本地演示";
  p.description = "不联网、不产生费用，用于体验界面和流程。";
  p.provider_type = ProviderType::mock;
  p.protocol_mode = ProtocolMode::auto_detect;
  // Nothing is contacted, so the demo sets neither a key reference nor a base URL.
  p.supports_api_key = false;
  p.default_model = "veltrin-mock";
  p.available_models = {"veltrin-mock"};
  // The model name comes from this code, neither recommended for a service nor fetched from one.
  p.model_source = ModelSource::built_in;
  p.local_only = true;
  // Set flag by flag because the demo also claims structured output, which chat_capabilities
  // leaves out.
  p.capabilities.supports_chat_completions = true;
  p.capabilities.supports_structured_output = true;
  p.capabilities.supports_usage = true;
  p.capabilities.supports_model_listing = true;
  return p;
}

}  // namespace

bool is_builtin_provider(std::string_view id) {
  // Tests against the list of ids in the header, not against the map. A profile added to
  // builtin_providers must be added there too, or it will not count as built in.
  return std::find(BUILTIN_PROVIDER_IDS.begin(), BUILTIN_PROVIDER_IDS.end(), id) != BUILTIN_PROVIDER_IDS.end();
}

ProviderMap builtin_providers() {
  // Insertion order is catalog order, so keep these calls in step with BUILTIN_PROVIDER_IDS. Ids
  // must differ: a repeated one would replace the earlier profile in place without any error.
  ProviderMap catalog;
  catalog.insert_or_assign(ccswitch());
  catalog.insert_or_assign(hosted({
      .id = "deepseek",
      .display_name = "DeepSeek",
      .description = "官方 API，适合通用对话和推理模型。",
      .type = ProviderType::openai_compatible,
      .protocol = ProtocolMode::chat_completions,
      .base_url = "https://api.deepseek.com",
      .key_url = "https://platform.deepseek.com/api_keys",
      .docs_url = "https://api-docs.deepseek.com/",
      .key_env = "DEEPSEEK_API_KEY",
      .default_model = "deepseek-chat",
      .models = {"deepseek-chat", "deepseek-reasoner"},
      .capabilities = chat_capabilities(),
  }));
  catalog.insert_or_assign(hosted({
      .id = "zhipu",
      .display_name = "智谱 GLM",
      .description = "智谱官方开放平台，使用 OpenAI 兼容接口。",
      .type = ProviderType::openai_compatible,
      .protocol = ProtocolMode::chat_completions,
      .base_url = "https://open.bigmodel.cn/api/paas/v4",
      .key_url = "https://bigmodel.cn/usercenter/proj-mgmt/apikeys",
      .docs_url = "https://docs.bigmodel.cn/",
      .key_env = "ZHIPU_API_KEY",
      .default_model = "glm-4-flash",
      .models = {"glm-4-flash", "glm-4-plus"},
      .capabilities = chat_capabilities(),
  }));
  catalog.insert_or_assign(hosted({
      .id = "kimi",
      .display_name = "Kimi",
      .description = "月之暗面官方 API，支持长上下文与推理模型。",
      .type = ProviderType::openai_compatible,
      .protocol = ProtocolMode::chat_completions,
      .base_url = "https://api.moonshot.cn/v1",
      .key_url = "https://platform.moonshot.cn/console/api-keys",
      .docs_url = "https://platform.moonshot.cn/docs",
      .key_env = "MOONSHOT_API_KEY",
      .default_model = "moonshot-v1-8k",
      .models = {"moonshot-v1-8k", "moonshot-v1-32k", "moonshot-v1-128k"},
      .capabilities = chat_capabilities(),
  }));
  // Ships without a model list, since what can be used depends on the account.
  catalog.insert_or_assign(hosted({
      .id = "siliconflow",
      .display_name = "硅基流动",
      .description = "一个密钥访问多家开源模型，连接后读取账号可用列表。",
      .type = ProviderType::openai_compatible,
      .protocol = ProtocolMode::chat_completions,
      .base_url = "https://api.siliconflow.cn/v1",
      .key_url = "https://cloud.siliconflow.cn/account/ak",
      .docs_url = "https://docs.siliconflow.cn/",
      .key_env = "SILICONFLOW_API_KEY",
      .default_model = "",
      .models = {},
      .capabilities = chat_capabilities(),
  }));
  // The only hosted entry that leaves the protocol to detection and declares Responses support;
  // the other four are fixed to chat completions.
  catalog.insert_or_assign(hosted({
      .id = "openai",
      .display_name = "OpenAI",
      .description = "OpenAI 官方 API，支持 Responses 和 Chat Completions。",
      .type = ProviderType::openai_official,
      .protocol = ProtocolMode::auto_detect,
      .base_url = "https://api.openai.com/v1",
      .key_url = "https://platform.openai.com/api-keys",
      .docs_url = "https://platform.openai.com/docs",
      .key_env = "VELTRIN_OPENAI_API_KEY",
      .default_model = "gpt-4.1-mini",
      .models = {"gpt-4.1-mini", "gpt-4.1", "gpt-4o-mini"},
      .capabilities = responses_capabilities(),
  }));
  catalog.insert_or_assign(custom());
  catalog.insert_or_assign(mock());
  return catalog;
}

void apply_catalog_fields(const ProviderProfile& catalog, ProviderProfile& saved) {
  // These assignments repeat CATALOG_FIELDS by hand, so the two must change together. Everything
  // else in the saved profile survives, for example its base URL, default model, timeout and
  // active flag.
  saved.display_name = catalog.display_name;
  saved.preset_id = catalog.preset_id;
  saved.description = catalog.description;
  saved.key_url = catalog.key_url;
  saved.docs_url = catalog.docs_url;
  saved.supports_api_key = catalog.supports_api_key;
}

}  // namespace veltrin::providers
