// The desktop shell injects its page interface into the pages of its windows as window.corvendal:
//   corvendal.core.invoke(command, args?)  -> Promise of the command's JSON result (rejects with a text)
//   corvendal.event.listen(name, handler)  -> Promise of an unlisten function; handler gets { payload }
// In a plain browser there is none.

/** @returns {any} the page interface, or null outside the desktop shell */
export function desktopShell() {
  const shell = typeof window === 'undefined' ? undefined : /** @type {any} */ (window).corvendal;
  return shell && shell.core && typeof shell.core.invoke === 'function' ? shell : null;
}
