// The colour theme lives in localStorage under "corvd-theme"; app.html applies it before the first paint.
const KEY = 'corvd-theme';

/** @returns {'light' | 'dark'} */
export function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

/** @param {'light' | 'dark'} theme */
export function setTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  try {
    localStorage.setItem(KEY, theme);
  } catch {
    // Storage can be disabled; the choice then lasts for this page only.
  }
}
