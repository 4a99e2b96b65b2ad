// The network: the input terrain, the Vantrel node and the optional mask
// image, in the order the terrain flows; selecting one shows its panel.
import type { NetworkNode, State } from './api';
import { el } from './dom';

export interface NetworkHost {
  select(id: string): void;
  addMask(): void;
  removeMask(): void;
}

const ROLE_TEXT: Record<string, string> = { input: 'input terrain', vantrel: 'erosion', mask: 'mask image, links to mask_shader' };

export class NetworkView {
  readonly root = el('nav', { class: 'network', 'aria-label': 'Network' });
  private list = el('ul', { class: 'nodes', role: 'listbox', 'aria-label': 'Nodes' });
  private maskButton = el('button', { class: 'push small', text: 'Add mask…' });
  private folder = el('div', { class: 'folder-path' });

  constructor(private host: NetworkHost) {
    this.root.append(el('h2', { text: 'Network' }), this.list, this.maskButton,
      el('h2', { text: 'Folder' }), this.folder);
    this.maskButton.addEventListener('click', () => {
      if (this.maskButton.dataset.has === 'true') this.host.removeMask();
      else this.host.addMask();
    });
  }

  private state: State | null = null;
  private linked = new Set<string>();

  /** The nodes that the Vantrel node's links name (from its panel). */
  setLinked(ids: string[]) {
    this.linked = new Set(ids);
    if (this.state) this.show(this.state);
  }

  show(state: State) {
    this.state = state;
    const order = ['input', 'vantrel', 'mask'];
    const nodes = [...state.nodes].sort((a, b) => rank(order, a) - rank(order, b));
    this.list.replaceChildren(...nodes.map((n) => this.item(n, n.id === state.selected, state.running)));
    // A mask node that no link names is left in the network by the session
    // after Remove mask; it takes no part, and Add mask uses it again.
    const hasMask = state.nodes.some((n) => n.role === 'mask' && this.linked.has(n.id));
    this.maskButton.dataset.has = String(hasMask);
    this.maskButton.textContent = hasMask ? 'Remove mask' : 'Add mask…';
    this.maskButton.disabled = state.running;
    this.folder.textContent = state.folder;
    this.folder.title = 'Projects, heightmaps, masks, data files and renders are opened and saved here';
  }

  private item(node: NetworkNode, selected: boolean, running: boolean): HTMLElement {
    const li = el('li', { role: 'option', 'aria-selected': String(selected), tabindex: 0, class: `node role-${node.role}` },
      el('span', { class: 'node-name', text: node.name }),
      el('span', { class: 'node-class', text: `${node.class} · ${ROLE_TEXT[node.role] ?? node.role}` +
        (node.role === 'mask' && !this.linked.has(node.id) ? ' (not linked)' : '') }));
    const pick = () => !running && this.host.select(node.id);
    li.addEventListener('click', pick);
    li.addEventListener('keydown', (e) => (e.key === 'Enter' || e.key === ' ') && pick());
    return li;
  }
}

function rank(order: string[], n: NetworkNode): number {
  const r = order.indexOf(n.role);
  return r < 0 ? order.length : r;
}
