import { invokeCmd } from '../../bridge/invokeCmd';
import { BUILT_IN_WEBSITE_URL } from '../../config/website';

// Opens the website's password reset page in the user's browser.
export async function openForgotPassword(): Promise<void> {
  let site = BUILT_IN_WEBSITE_URL;
  try {
    const answer = await invokeCmd('get_website_url');
    if (typeof answer === 'string' && answer !== '') site = answer;
  } catch {
    // the built-in address serves
  }
  try {
    await invokeCmd('open_url', { url: `${site}/forgot` });
  } catch (e) {
    console.error('Failed to open the password reset page:', e);
  }
}
