// The toolbar: the project (new, open, save, save as, the unsaved-changes
// mark), Render still, the top view and the sun.
import type { State } from './api';
import { el } from './dom';

export interface ToolbarHost {
  newProject(): void;
  open(): void;
  save(): void;
  saveAs(): void;
  renderStill(): void;
  setTopView(on: boolean): void;
  setSun(azimuth: number, elevation: number): void;
  setDetail(detail: number): void;
}


export class Toolbar {
  readonly root = el('header', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Studio' });
  private project = el('span', { class: 'project-name' });
  private dirty = el('span', { class: 'dirty-mark', title: 'Unsaved changes', 'aria-label': 'unsaved changes' });
  private sessionButtons: HTMLButtonElement[] = [];
  private topButton = el('button', { class: 'push toggle', 'aria-pressed': 'false', text: 'Top view' });

  constructor(host: ToolbarHost, detailNow: number) {
    const button = (text: string, action: () => void, title?: string) => {
      const b = el('button', { class: 'push', text, title });
      b.addEventListener('click', action);
      this.sessionButtons.push(b);
      return b;
    };
    const azimuth = el('input', { type: 'range', min: 0, max: 360, step: 1, value: 300, 'aria-label': 'Sun azimuth' });
    const elevation = el('input', { type: 'range', min: 0, max: 90, step: 1, value: 30, 'aria-label': 'Sun elevation' });
    const sunText = el('span', { class: 'sun-text' });
    const sun = () => {
      sunText.textContent = `${azimuth.value}° / ${elevation.value}°`;
      host.setSun(Number(azimuth.value), Number(elevation.value));
    };
    azimuth.addEventListener('input', sun);
    elevation.addEventListener('input', sun);
    sunText.textContent = '300° / 30°';
    this.topButton.addEventListener('click', () => {
      const on = this.topButton.getAttribute('aria-pressed') !== 'true';
      this.topButton.setAttribute('aria-pressed', String(on));
      host.setTopView(on);
    });
    const detail = el('select', { 'aria-label': 'View detail', title: 'Vertices along each edge of the view' });
    for (const d of new Set([256, 512, 1024, detailNow].sort((a, b) => a - b)))
      detail.append(el('option', { value: d, text: `${d}` }));
    detail.value = String(detailNow);
    detail.addEventListener('change', () => host.setDetail(Number(detail.value)));

    this.root.append(
      el('span', { class: 'brand', text: 'Vantrel studio' }),
      el('span', { class: 'project' }, this.project, this.dirty),
      el('span', { class: 'tool-group', role: 'group', 'aria-label': 'Project' },
        button('New…', () => host.newProject(), 'A new project from a heightmap or the demo terrain'),
        button('Open…', () => host.open()),
        button('Save', () => host.save()),
        button('Save As…', () => host.saveAs())),
      el('span', { class: 'tool-group', role: 'group', 'aria-label': 'View' },
        this.topButton,
        el('label', { class: 'inline', text: 'Detail ' }, detail),
        el('span', { class: 'sun', role: 'group', 'aria-label': 'Sun direction' },
          el('span', { class: 'sun-label', text: 'Sun' }), azimuth, elevation, sunText),
        button('Render still…', () => host.renderStill(), "Render the view's camera with the ray tracer")),
    );
  }

  show(state: State) {
    this.project.textContent = state.project.path ?? 'Untitled';
    this.dirty.textContent = state.project.dirty ? '●' : '';
    this.dirty.hidden = !state.project.dirty;
    for (const b of this.sessionButtons) b.disabled = state.running;
    document.title = `${state.project.dirty ? '● ' : ''}${state.project.path ?? 'Untitled'} · Vantrel studio`;
  }
}
