// The analytics client, loaded only when the build has a project key: the library's build that
// never fetches a remote script, driven through the wrapper's small client interface.
import posthog from 'posthog-js/no-external';

import type { AnalyticsClient, ClientOptions } from './usage';

export function createClient(key: string, options: ClientOptions): Promise<AnalyticsClient> {
  return new Promise((resolve) => {
    posthog.init(key, {
      api_host: options.apiHost,
      autocapture: options.autocapture,
      capture_pageview: options.capturePageview,
      capture_pageleave: options.capturePageleave,
      person_profiles: options.personProfiles,
      persistence: options.persistence,
      disable_session_recording: options.disableSessionRecording,
      advanced_disable_feature_flags_on_first_load: options.advancedDisableFeatureFlagsOnFirstLoad,
      loaded: () =>
        resolve({
          register: (props) => posthog.register(props),
          capture: (name, props) => void posthog.capture(name, props),
          identify: (id, props) => posthog.identify(id, props),
          reset: () => posthog.reset(),
          optInCapturing: () => posthog.opt_in_capturing({ captureEventName: null }),
          optOutCapturing: () => posthog.opt_out_capturing(),
          resetPersonPropertiesForFlags: () => posthog.resetPersonPropertiesForFlags(),
          reloadFeatureFlags: () => posthog.reloadFeatureFlags(),
          onFeatureFlags: (handler) => posthog.onFeatureFlags(() => handler()),
          getFeatureFlag: (name) => posthog.getFeatureFlag(name),
        }),
    });
  });
}
