// Small helpers for building the page's elements.

type Attrs = Record<string, string | number | boolean | undefined>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string | null | undefined)[]
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (k === 'class') e.className = String(v);
    else if (k === 'text') e.textContent = String(v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

/** Hours, minutes and seconds of a duration, as the log lines print them. */
export function clockText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '--:--:--';
  const s = Math.max(0, Math.round(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

/** A modal question with buttons; resolves to the pressed button's text, or
 *  null when the dialog is dismissed (Escape). */
export function ask(caption: string, text: string, buttons: string[]): Promise<string | null> {
  return new Promise((resolve) => {
    const captionId = `dialog-${Math.random().toString(36).slice(2)}`;
    const dialog = el('dialog', { class: 'question', 'aria-labelledby': captionId },
      el('div', { class: 'dialog-caption', id: captionId, text: caption }), el('p', { text }));
    const row = el('div', { class: 'dialog-actions' });
    let answer: string | null = null;
    for (const b of buttons) {
      const button = el('button', { class: 'push', text: b });
      button.addEventListener('click', () => {
        answer = b;
        dialog.close();
      });
      row.append(button);
    }
    dialog.append(row);
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

/** A modal form of labelled fields; resolves to the values, or null. */
export function form(
  caption: string,
  fields: { label: string; value?: string; options?: string[]; choices?: [string, string][] }[],
  action: string,
): Promise<string[] | null> {
  return new Promise((resolve) => {
    const captionId = `dialog-${Math.random().toString(36).slice(2)}`;
    const dialog = el('dialog', { class: 'question form', 'aria-labelledby': captionId },
      el('div', { class: 'dialog-caption', id: captionId, text: caption }));
    const inputs: (HTMLInputElement | HTMLSelectElement)[] = [];
    const body = el('form', { method: 'dialog' });
    fields.forEach((f, n) => {
      const id = `${captionId}-${n}`;
      let input: HTMLInputElement | HTMLSelectElement;
      if (f.choices) {
        input = el('select', { id });
        for (const [value, text] of f.choices) input.append(el('option', { value, text }));
        if (f.value !== undefined) input.value = f.value;
      } else {
        input = el('input', { id, type: 'text', value: f.value ?? '', list: f.options ? `${id}-list` : undefined, spellcheck: false });
      }
      inputs.push(input);
      body.append(el('div', { class: 'form-row' }, el('label', { for: id, text: f.label }), input,
        f.options ? el('datalist', { id: `${id}-list` }, ...f.options.map((o) => el('option', { value: o }))) : null));
    });
    let ok = false;
    const okButton = el('button', { class: 'push main-action', type: 'submit', text: action });
    const cancel = el('button', { class: 'push', type: 'button', text: 'Cancel' });
    okButton.addEventListener('click', () => (ok = true));
    cancel.addEventListener('click', () => dialog.close());
    body.append(el('div', { class: 'dialog-actions' }, okButton, cancel));
    dialog.append(body);
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(ok ? inputs.map((i) => i.value.trim()) : null);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}
