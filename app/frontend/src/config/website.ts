// The website address used when the program cannot tell one; taken from
// the deployment file when the front end is built.
declare const __CORVANE_WEBSITE_URL__: string;

export const BUILT_IN_WEBSITE_URL: string = __CORVANE_WEBSITE_URL__;
