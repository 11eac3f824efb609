/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QUILL_ANALYTICS_KEY?: string;
  readonly VITE_QUILL_ANALYTICS_HOST?: string;
}
