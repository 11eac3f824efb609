# Build-time settings: fixed when the program is built, each with a built-in default.
set(QUILL_BUNDLE_ID "com.larkwell.quill" CACHE STRING "Bundle identifier")
set(API_BASE_URL "https://api.larkwell.app" CACHE STRING "Cloud API base address")
set(SCREEN_STREAM_URL "https://stream.larkwell.app/v1/screen" CACHE STRING "Screen-analysis stream")
set(COGNITO_DOMAIN "https://auth.larkwell.app" CACHE STRING "Hosted sign-in pages")
set(COGNITO_REGION "eu-central-1" CACHE STRING "Sign-in service region")
set(COGNITO_CLIENT_ID "" CACHE STRING "Sign-in app client id")
set(WEB_APP_URL "https://app.larkwell.app" CACHE STRING "Web app address")
set(REDIRECT_URI "" CACHE STRING "Sign-in redirect (default: WEB_APP_URL/signed-in)")
set(DOWNLOADS_BASE_URL "https://downloads.larkwell.app" CACHE STRING "Downloads host")
set(GOOGLE_MEET_ORIGIN "https://meet.google.com" CACHE STRING
    "Scheme and host of Google Meet, whose call pages the call-window reader recognises")
set(SUPPORT_EMAIL "support@larkwell.app" CACHE STRING "Address of the feedback mail link")
set(CLAUDE_DOWNLOAD_URL "https://claude.ai/download" CACHE STRING
    "Where the AI-apps settings send the user to get Claude Desktop")
set(CURSOR_URL "https://cursor.com" CACHE STRING
    "Where the AI-apps settings send the user to get Cursor")
set(UPDATER_PUBKEY "" CACHE STRING "minisign public key of the update and model manifests")
# Product analytics in the interface: without a project key no client starts and every flag is
# off. The host is the service's ingestion address (the window's content policy allows it).
set(QUILL_ANALYTICS_KEY "" CACHE STRING "Analytics project key of the interface (empty: none)")
set(QUILL_ANALYTICS_HOST "https://ingest.analytics.larkwell.app" CACHE STRING
    "Analytics ingestion address of the interface")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/quill/build_settings.h @ONLY)
