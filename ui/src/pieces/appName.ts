// The application's name and the maker's web domain, for every view but the polish panel.
export const APP_NAME = 'Quill';
export const WEB_DOMAIN = 'larkwell.app';
