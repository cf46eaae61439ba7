# Deployment settings fixed at build time. They are the only place where the
# maker's endpoints, identifiers and key texts live; src/buildconfig.h.in turns
# them into one generated header. Override any of them with -D on the cmake
# command line when building for another deployment.

set(PARVELLO_CONFIG_SERVER_URL "https://config.parvello.app" CACHE STRING "Configuration server (remote settings and built-in model list)")
set(PARVELLO_PROXY_BASE_URL "https://api.parvello.app" CACHE STRING "Maker's API proxy base URL")
set(PARVELLO_PROXY_CDN_URL "https://cdn.parvello.app" CACHE STRING "Maker's API proxy base URL on the content-delivery network")
set(PARVELLO_BACKEND_URL "https://backend.parvello.app" CACHE STRING "Hosted account backend")
set(PARVELLO_EMAIL_VERIFY_URL "https://verify.parvello.app" CACHE STRING "Base of the sign-up confirmation link")
set(PARVELLO_IP_ECHO_URL "https://ip.parvello.app/json" CACHE STRING "Public IP echo endpoint")
set(PARVELLO_PRODUCT_URL "https://parvello.app" CACHE STRING "Product web site")
set(PARVELLO_TERMS_URL "https://parvello.app/terms" CACHE STRING "Terms of service page")
set(PARVELLO_PRIVACY_URL "https://parvello.app/privacy" CACHE STRING "Privacy policy page")
set(PARVELLO_HTTP_REFERER "https://parvello.app" CACHE STRING "HTTP-Referer sent to OpenRouter")
set(PARVELLO_CLOUDFLARE_ACCOUNT_ID "5c0e51b2d7a94f3c8e6b1a2d9f4e7c30" CACHE STRING "Cloudflare account id for built-in Cloudflare models")
set(PARVELLO_AES_KEY_TEXT "pV7#kQ2m!xR9zL4w@N8cT1yH6bF3jD5s" CACHE STRING "32-character key text of the stored model lists")
set(PARVELLO_BACKEND_CLIENT_KEY_TEXT "FRg4HgcrDwZiCysqPh8nVWMCLApkHjpHAjAsRigZBj06LyUUTAQaIRUNV2ACKhBnBzEqK0E/JxkBFBwlHyZDKBcBLDAHK0QhDRtASR07CAQMEwwkGywGAwZOJScaDwg4F08sXQ10JyYYA0AzBQU6OwwKPUFGUStaHTQWVnoGMU5dPBpKOxFRPgIrRwEkH1lrBSBTDjABUUQ9EiFcNQk/" CACHE STRING "Obfuscated backend client key (Base64)")
set(PARVELLO_BACKEND_KEY_PASSPHRASE "parvello-backend-key-phrase" CACHE STRING "27-character pass phrase of the backend client key")
set(PARVELLO_PLACEHOLDER_USER_ID "00000000-0000-4000-8000-000000000000" CACHE STRING "User id that stands for nobody signed in")

# Public provider endpoints used by the built-in fallback model list.
set(PARVELLO_OPENAI_BASE_URL "https://api.openai.com/v1" CACHE STRING "OpenAI API base URL")
set(PARVELLO_DEEPSEEK_BASE_URL "https://api.deepseek.com" CACHE STRING "DeepSeek API base URL")
set(PARVELLO_DASHSCOPE_BASE_URL "https://dashscope-intl.aliyuncs.com" CACHE STRING "DashScope (Qwen) base URL")
set(PARVELLO_CLOUDFLARE_BASE_URL "https://api.cloudflare.com" CACHE STRING "Cloudflare API base URL")
set(PARVELLO_GEMINI_BASE_URL "https://generativelanguage.googleapis.com/" CACHE STRING "Gemini API base URL")
set(PARVELLO_ANTHROPIC_BASE_URL "https://api.anthropic.com/v1" CACHE STRING "Anthropic API base URL")
set(PARVELLO_OPENROUTER_BASE_URL "https://openrouter.ai/api/v1" CACHE STRING "OpenRouter API base URL")

string(LENGTH "${PARVELLO_AES_KEY_TEXT}" _aes_len)
if(NOT _aes_len EQUAL 32)
  message(FATAL_ERROR "PARVELLO_AES_KEY_TEXT must be 32 characters long")
endif()
string(LENGTH "${PARVELLO_BACKEND_KEY_PASSPHRASE}" _phrase_len)
if(NOT _phrase_len EQUAL 27)
  message(FATAL_ERROR "PARVELLO_BACKEND_KEY_PASSPHRASE must be 27 characters long")
endif()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/buildconfig.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/buildconfig.h @ONLY)
