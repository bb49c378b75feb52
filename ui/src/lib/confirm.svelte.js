// One confirmation dialog for the whole dashboard: a destructive action asks first, naming what
// goes, and runs only when the person confirms.

/** @type {{ open: boolean, title: string, message: string, confirmLabel: string, resolve: ((ok: boolean) => void) | null }} */
export const pending = $state({ open: false, title: '', message: '', confirmLabel: '', resolve: null });

/**
 * @param {{ title: string, message: string, confirmLabel: string }} what
 * @returns {Promise<boolean>}
 */
export function confirmAction(what) {
  pending.resolve?.(false);
  return new Promise((resolve) => {
    pending.title = what.title;
    pending.message = what.message;
    pending.confirmLabel = what.confirmLabel;
    pending.resolve = resolve;
    pending.open = true;
  });
}

/** @param {boolean} ok */
export function settle(ok) {
  const r = pending.resolve;
  pending.resolve = null;
  pending.open = false;
  r?.(ok);
}
