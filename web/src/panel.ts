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
}

// The layout codes, as this host shows them (see docs/studio-api.md).
const enum Layout {
  BeginGroup = 0,
  EndGroup = 1,
  SameRow = 4,
  Separator = 6,
  Gap = 7,
  MainAction = 10,
  RowEnd = 12,
  EmptyLine = 13,
  BeginFolded = 14,
  EndFolded = 15,
  BelowTabs = 16,
  BeginCompactRow = 27,
  EndCompactRow = 28,
}

const SLIDER_STEPS = 1000;

interface Field {
  update(item: ParamItem): void;
  showError(text: string): void;
}

/** Lays out one run of items (above the tabs, one tab, below the tabs). */
class Flow {
  private stack: HTMLElement[];
  private row: HTMLElement | null = null;
  private sameRow = false;
  private compact = false;
  private next: 'main' | 'end' | null = null;

  constructor(root: HTMLElement) {
    this.stack = [root];
  }

  private get container(): HTMLElement {
    return this.stack[this.stack.length - 1];
  }

  private breakRow() {
    this.row = null;
  }

  layout(code: number, value: number | undefined) {
    switch (code) {
      case Layout.BeginGroup: {
        const group = el('div', { class: 'group' });
        group.style.marginLeft = `${(value ?? 1) * 0.9}em`;
        this.breakRow();
        this.container.append(group);
        this.stack.push(group);
        break;
      }
      case Layout.EndGroup:
      case Layout.EndFolded:
        this.breakRow();
        if (this.stack.length > 1) this.stack.pop();
        break;
      case Layout.SameRow:
        this.sameRow = true;
        break;
      case Layout.Separator:
        this.breakRow();
        this.container.append(el('hr'));
        break;
      case Layout.Gap: {
        this.breakRow();
        const gap = el('div', { class: 'gap' });
        gap.style.height = `${(value ?? 1) * 0.5}em`;
        this.container.append(gap);
        break;
      }
      case Layout.MainAction:
        this.next = 'main';
        break;
      case Layout.RowEnd:
        this.next = 'end';
        break;
      case Layout.EmptyLine:
        this.breakRow();
        this.sameRow = false;
        this.container.append(el('div', { class: 'empty-line' }));
        break;
      case Layout.BeginFolded: {
        this.breakRow();
        const folded = el('details', { class: 'folded' }, el('summary', { text: 'More' }));
        this.container.append(folded);
        this.stack.push(folded);
        break;
      }
      case Layout.BeginCompactRow:
        this.breakRow();
        this.compact = true;
        break;
      case Layout.EndCompactRow:
        this.compact = false;
        this.breakRow();
        break;
      default:
        break; // no visual meaning in this host
    }
  }

  /** Places one item's element: on the current row or a row of its own. */
  place(element: HTMLElement) {
    if (!this.row || !(this.sameRow || this.compact)) {
      this.row = el('div', { class: this.compact ? 'row compact' : 'row' });
      this.container.append(this.row);
    }
    if (this.next === 'main') element.classList.add('main-action');
    if (this.next === 'end') element.classList.add('row-end');
    this.next = null;
    this.sameRow = false;
    this.row.append(element);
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
        setValue = (i) => idle(field) && (field.value = String(i.value));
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
