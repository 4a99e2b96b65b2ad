// The panel of the selected node, drawn from the panel the server builds out
// of the node's live declarations: tabs, parameters with their kinds, hints,
// display names and enabled states, headings and notes, push buttons and the
// node's layout codes. Nothing here knows a parameter by name.
import type { ButtonItem, FileFilter, LabelItem, Panel, PanelItem, ParamItem } from './api';
import { el } from './dom';
import { positionOf, sliderRange, sliderText, valueAt } from './slider';

export interface PanelHost {
  /** Applies an edit as the user's; rejects with the host's reason. */
  edit(name: string, text: string): Promise<void>;
  press(name: string): void;
  /** The folder's files that match one of the filters. */
  files(filters: FileFilter[]): Promise<string[]>;
  /** The nodes a link may name: [id, shown text]. */
  linkTargets(): [string, string][];
  /** The session's folder, absolute. */
  folder(): string;
}

// The layout codes: the host's trGuiHint values (host/base.h), shown as
// their names say.
const enum Layout {
  Indent = 0, // the items that follow are indented (value: steps, default 1)
  Outdent = 1, // ends an indent (value: steps)
  SameRow = 4, // the next item shares the row of the one before
  Gap = 6, // a gap before the next item
  Separator = 7, // a rule across the panel (value: its spacing)
  Wide = 10, // the next button is wide
  Narrow = 12, // the next button is narrow, at its row's end
  Fill = 13, // the next item takes the rest of its row
  HiddenBegin = 14, // the items up to HiddenEnd are not shown
  HiddenEnd = 15,
  BelowTabs = 16, // the items that follow lie below the tabs, on every tab
  ColumnsBegin = 27, // the items up to ColumnsEnd stand side by side
  ColumnsEnd = 28,
}

const INDENT_EM = 1.1;
const SLIDER_STEPS = 1000;

interface Field {
  update(item: ParamItem): void;
  showError(text: string): void;
}

/** Lays out one run of items (above the tabs, one tab, below the tabs):
 *  rows of items, each row at the indent in force when it began. */
class Flow {
  private row: HTMLElement | null = null;
  private indent = 0;
  private hidden = 0;
  private sameRow = false;
  private columns = false;
  private next: 'wide' | 'narrow' | 'fill' | null = null;
  private gapBefore = 0;

  constructor(private root: HTMLElement) {}

  layout(code: number, value: number | undefined) {
    switch (code) {
      case Layout.Indent:
        this.indent += value ?? 1;
        this.row = null;
        break;
      case Layout.Outdent:
        // The count may go below zero (the node outdents its notes and
        // indents back after them); rows never sit left of the margin.
        this.indent -= value ?? 1;
        this.row = null;
        break;
      case Layout.SameRow:
        this.sameRow = true;
        break;
      case Layout.Gap:
        this.gapBefore += 1;
        break;
      case Layout.Separator: {
        this.row = null;
        const rule = el('hr');
        rule.style.margin = `${0.35 * (value ?? 1) + 0.2}em 0`;
        if (!this.hidden) this.root.append(rule);
        break;
      }
      case Layout.Wide:
        this.next = 'wide';
        break;
      case Layout.Narrow:
        this.next = 'narrow';
        break;
      case Layout.Fill:
        this.next = 'fill';
        break;
      case Layout.HiddenBegin:
        this.hidden += 1;
        break;
      case Layout.HiddenEnd:
        this.hidden = Math.max(0, this.hidden - 1);
        break;
      case Layout.ColumnsBegin:
        this.row = null;
        this.columns = true;
        break;
      case Layout.ColumnsEnd:
        this.columns = false;
        this.row = null;
        break;
      default:
        break; // no visual meaning in this host
    }
  }

  /** Places one item's element: on the current row or a row of its own. */
  place(element: HTMLElement) {
    if (this.hidden) {
      // Still built, so that its field exists, but never shown.
      element.hidden = true;
      this.root.append(element);
    } else {
      if (!this.row || !(this.sameRow || this.columns)) {
        this.row = el('div', { class: this.columns ? 'row columns' : 'row' });
        const steps = Math.max(0, this.indent);
        if (steps) {
          this.row.classList.add('indented');
          this.row.style.marginLeft = `${steps * INDENT_EM}em`;
        }
        if (this.gapBefore) this.row.style.marginTop = `${0.3 + 0.6 * this.gapBefore}em`;
        this.root.append(this.row);
      }
      if (this.next) element.classList.add(this.next);
      this.row.append(element);
    }
    this.next = null;
    this.sameRow = false;
    this.gapBefore = 0;
  }
}

let uniqueId = 0;
const newId = (name: string) => `p${++uniqueId}-${name}`;

export class PanelView {
  private fields = new Map<string, Field>();
  private buttons = new Map<string, HTMLButtonElement>();
  private shape = '';
  private tabId = '';
  private nodeId = '';

  constructor(private root: HTMLElement, private host: PanelHost) {}

  /** Shows a panel: rebuilt when its shape changed, else updated in place so
   *  that focus and open sections stay. */
  show(panel: Panel) {
    const shape = JSON.stringify([
      panel.node,
      panel.tabs,
      panel.items.map((i) =>
        i.type === 'param' ? [i.name, i.kind, i.label, i.tab, i.menu, i.slider, i.filters] : i,
      ),
    ]);
    if (shape !== this.shape || panel.node !== this.nodeId) {
      this.build(panel);
      this.shape = shape;
      this.nodeId = panel.node;
    } else {
      for (const item of panel.items) {
        if (item.type === 'param') this.fields.get(item.name)?.update(item);
        if (item.type === 'button') {
          const b = this.buttons.get(item.name);
          if (b) b.disabled = !item.enabled;
        }
      }
    }
  }

  /** Shows the host's refusal beside the field of the parameter. */
  showError(name: string, text: string): boolean {
    const field = this.fields.get(name);
    field?.showError(text);
    return field !== undefined;
  }

  private build(panel: Panel) {
    this.fields.clear();
    this.buttons.clear();
    const keepTab = panel.node === this.nodeId ? this.tabId : '';
    this.root.replaceChildren();
    this.root.append(el('h2', { class: 'panel-title', text: panel.node },
      el('span', { class: 'node-class', text: panel.class })));

    const above = el('div', { class: 'panel-section above-tabs' });
    const below = el('div', { class: 'panel-section below-tabs' });
    const tabBar = el('div', { class: 'tabs', role: 'tablist', 'aria-label': `${panel.node} tabs` });
    const pages: HTMLElement[] = [];
    const tabButtons: HTMLButtonElement[] = [];
    const select = (index: number) => {
      tabButtons.forEach((b, i) => {
        b.setAttribute('aria-selected', String(i === index));
        b.tabIndex = i === index ? 0 : -1;
        pages[i].hidden = i !== index;
      });
      this.tabId = panel.tabs[index]?.id ?? '';
    };
    panel.tabs.forEach((tab, index) => {
      const id = newId(tab.id);
      const button = el('button', { role: 'tab', id: `${id}-tab`, 'aria-controls': id, text: tab.label });
      button.addEventListener('click', () => select(index));
      button.addEventListener('keydown', (e) => {
        const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
        if (!step) return;
        const to = (index + step + panel.tabs.length) % panel.tabs.length;
        select(to);
        tabButtons[to].focus();
      });
      tabButtons.push(button);
      tabBar.append(button);
      pages.push(el('div', { class: 'panel-section tab-page', role: 'tabpanel', id, 'aria-labelledby': `${id}-tab` }));
    });

    const flows = new Map<HTMLElement, Flow>();
    const flowOf = (e: HTMLElement) => {
      let f = flows.get(e);
      if (!f) flows.set(e, (f = new Flow(e)));
      return f;
    };
    let belowTabs = false;
    for (const item of panel.items) {
      const target = belowTabs ? below : item.tab < 0 || !pages[item.tab] ? above : pages[item.tab];
      const flow = flowOf(target);
      if (item.type === 'layout') {
        if (item.code === Layout.BelowTabs) belowTabs = true;
        else flow.layout(item.code, item.value);
        continue;
      }
      flow.place(this.element(item));
    }
    this.root.append(above);
    if (panel.tabs.length) {
      this.root.append(tabBar, ...pages);
      const kept = panel.tabs.findIndex((t) => t.id === keepTab);
      select(kept >= 0 ? kept : 0);
    }
    this.root.append(below);
  }

  private element(item: Exclude<PanelItem, { type: 'layout' }>): HTMLElement {
    if (item.type === 'param') return this.param(item);
    if (item.type === 'button') return this.button(item);
    return labelElement(item);
  }

  private button(item: ButtonItem): HTMLElement {
    const b = el('button', { class: 'push', text: item.label, disabled: !item.enabled });
    b.addEventListener('click', () => this.host.press(item.name));
    this.buttons.set(item.name, b);
    return b;
  }

  private param(item: ParamItem): HTMLElement {
    const id = newId(item.name);
    const wrap = el('div', { class: `field kind-${item.kind}` });
    const error = el('span', { class: 'field-error', role: 'alert' });
    const label = el('label', { for: id, text: item.label, title: item.name });
    let setValue: (item: ParamItem) => void;
    let controls: HTMLElement[] = [];
    let inputs: (HTMLInputElement | HTMLSelectElement)[] = [];

    const send = async (text: string) => {
      try {
        await this.host.edit(item.name, text);
        error.textContent = '';
        wrap.classList.remove('refused');
      } catch (e) {
        error.textContent = e instanceof Error ? e.message : String(e);
        wrap.classList.add('refused');
      }
    };
    // A field the user is typing in keeps the text until it is sent.
    const idle = (e: Element) => document.activeElement !== e || !e.matches('input[type=text], input[type=number]');

    switch (item.kind) {
      case 'bool': {
        const box = el('input', { type: 'checkbox', id });
        box.addEventListener('change', () => send(box.checked ? 'true' : 'false'));
        setValue = (i) => (box.checked = i.value === true);
        controls = [box, label];
        inputs = [box];
        wrap.classList.add('check');
        break;
      }
      case 'int': {
        if (item.menu && item.menu.length) {
          const menu = el('select', { id });
          for (const m of item.menu) menu.append(el('option', { value: m.value, text: m.text }));
          menu.addEventListener('change', () => send(menu.value));
          setValue = (i) => (menu.value = String(i.value));
          controls = [label, menu];
          inputs = [menu];
        } else {
          const field = el('input', { type: 'number', id, step: 1 });
          field.addEventListener('change', () => send(field.value));
          setValue = (i) => idle(field) && (field.value = i.text);
          controls = [label, field];
          inputs = [field];
        }
        break;
      }
      case 'double': {
        const range = sliderRange(item.slider);
        const slider = el('input', {
          type: 'range', min: 0, max: SLIDER_STEPS, step: 1, 'aria-label': item.label, class: 'slider',
        });
        const field = el('input', { type: 'number', id, step: 'any', class: 'number' });
        slider.addEventListener('input', () => {
          field.value = sliderText(valueAt(range, Number(slider.value) / SLIDER_STEPS));
        });
        slider.addEventListener('change', () => send(field.value));
        field.addEventListener('change', () => send(field.value));
        setValue = (i) => {
          if (document.activeElement !== slider)
            slider.value = String(Math.round(positionOf(range, Number(i.value)) * SLIDER_STEPS));
          if (idle(field)) field.value = i.text;
        };
        controls = [label, el('span', { class: 'slider-pair' }, slider, field)];
        inputs = [slider, field];
        break;
      }
      case 'vec2': {
        const x = el('input', { type: 'number', id, step: 'any', 'aria-label': `${item.label} X` });
        const z = el('input', { type: 'number', step: 'any', 'aria-label': `${item.label} Z` });
        const both = () => send(`${x.value},${z.value}`);
        x.addEventListener('change', both);
        z.addEventListener('change', both);
        setValue = (i) => {
          const [vx, vz] = Array.isArray(i.value) ? i.value : [0, 0];
          if (idle(x)) x.value = String(vx);
          if (idle(z)) z.value = String(vz);
        };
        controls = [label, el('span', { class: 'pair' }, el('span', { class: 'axis', text: 'X' }), x,
          el('span', { class: 'axis', text: 'Z' }), z)];
        inputs = [x, z];
        break;
      }
      case 'link': {
        const menu = el('select', { id });
        const fill = (current: string) => {
          menu.replaceChildren(el('option', { value: '', text: '(none)' }));
          for (const [value, text] of this.host.linkTargets())
            menu.append(el('option', { value, text }));
          if (current && ![...menu.options].some((o) => o.value === current))
            menu.append(el('option', { value: current, text: current }));
          menu.value = current;
        };
        menu.addEventListener('change', () => send(menu.value));
        setValue = (i) => fill(String(i.value));
        controls = [label, menu];
        inputs = [menu];
        break;
      }
      case 'file-read':
      case 'file-write': {
        // Any name in the folder may be typed; the list offers the files
        // that match the parameter's filters.
        const list = el('datalist', { id: `${id}-files` });
        const field = el('input', { type: 'text', id, list: `${id}-files`, spellcheck: false,
          placeholder: (item.filters ?? []).flatMap((f) => f.patterns).join(' ') });
        const refresh = async () => {
          const files = await this.host.files(item.filters ?? []).catch(() => [] as string[]);
          list.replaceChildren(...files.map((f) => el('option', { value: f })));
        };
        field.addEventListener('focus', refresh);
        field.addEventListener('change', () => send(field.value));
        setValue = (i) => idle(field) && (field.value = inFolder(String(i.value), this.host.folder()));
        controls = [label, field, list];
        inputs = [field];
        break;
      }
      default: {
        const field = el('input', { type: 'text', id, spellcheck: false });
        field.addEventListener('change', () => send(field.value));
        setValue = (i) => idle(field) && (field.value = String(i.value));
        controls = [label, field];
        inputs = [field];
      }
    }
    wrap.append(...controls, error);
    const update = (i: ParamItem) => {
      setValue(i);
      for (const input of inputs) input.disabled = !i.enabled;
      wrap.classList.toggle('disabled', !i.enabled);
    };
    update(item);
    this.fields.set(item.name, {
      update,
      showError: (text) => {
        error.textContent = text;
        wrap.classList.add('refused');
      },
    });
    return wrap;
  }
}

/** A heading or a note, in its style: style flags 4 a heading, else a note. */
function labelElement(item: LabelItem): HTMLElement {
  return item.type === 'heading' || item.style === 4
    ? el('h3', { class: 'heading', text: item.text })
    : el('p', { class: 'note', text: item.text });
}

/** A file's path as the page names it: relative to the folder when it lies
 *  there (the host may answer with the full path). */
export function inFolder(path: string, folder: string): string {
  const base = folder.endsWith('/') ? folder : `${folder}/`;
  return folder && path.startsWith(base) ? path.slice(base.length) : path;
}

/** Whether a file name matches a filter pattern such as "*.erd". */
export function matchesFilters(file: string, filters: FileFilter[]): boolean {
  const name = file.toLowerCase();
  return filters.some((f) =>
    f.patterns.some((p) => {
      const pattern = p.toLowerCase();
      if (pattern === '*' || pattern === '*.*') return true;
      return pattern.startsWith('*') ? name.endsWith(pattern.slice(1)) : name.endsWith('/' + pattern) || name === pattern;
    }),
  );
}
