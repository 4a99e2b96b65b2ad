// The studio's page: one host session seen through the server's API. Every
// tab of the browser shows the same session: the state comes on the event
// stream, and the panel and the view are fetched again when it changes.
import './app.css';
import { api, ApiError, safeWebAddress } from './api';
import type { FileFilter, Panel, PanelAnswer, State } from './api';
import { ask, el, form } from './dom';
import { NetworkView } from './network';
import { matchesFilters, PanelView } from './panel';
import { LogView, ProgressBox } from './progress';
import { TerrainView, parseViewGrid } from './terrain_view';
import { Toolbar } from './toolbar';

const FILE_KINDS = ['heightmap', 'mask', 'project', 'datafile', 'render'];

class Studio {
  private state: State | null = null;
  private panelNode = '';
  private toolbar: Toolbar;
  private network: NetworkView;
  private panel: PanelView;
  private progress: ProgressBox;
  private log = new LogView();
  private view: TerrainView;
  private viewShown = -1;
  private viewWanted = -1;
  private viewLoading = false;
  private viewForced = false;
  private detail = initialDetail();
  /** How long each view took: the request, and parsing to the drawn frame. */
  readonly viewTimes: { start: number; fetch: number; build: number; bytes: number }[] = [];
  /** performance.now() when the page's script began. */
  readonly scriptStart = performance.now();
  private message = el('div', { class: 'view-message', role: 'status' });
  private panelRoot: HTMLElement;

  constructor() {
    const canvas = el('canvas', { class: 'terrain', 'aria-label': 'Terrain view' });
    this.view = new TerrainView(canvas);
    this.toolbar = new Toolbar({
      newProject: () => this.newProject(),
      open: () => this.openProject(),
      save: () => this.save(false),
      saveAs: () => this.save(true),
      renderStill: () => this.renderStill(),
      setTopView: (on) => this.view.setTopView(on),
      setSun: (azimuth, elevation) => this.view.setSun({ azimuth, elevation }),
      setDetail: (d) => {
        this.detail = d;
        this.refreshView(true);
      },
    }, this.detail);
    this.network = new NetworkView({
      select: (id) => this.run(async () => this.takePanel(await api.select(id))),
      addMask: () => this.addMask(),
      removeMask: () => this.run(async () => this.takePanel(await api.mask(null))),
    });
    const panelRoot = (this.panelRoot = el('section', { class: 'panel', 'aria-label': 'Node panel' }));
    this.panel = new PanelView(panelRoot, {
      edit: async (name, text) => {
        try {
          this.takePanel(await api.edit(this.panelNode, name, text));
        } catch (e) {
          if (e instanceof ApiError && e.status === 409) this.say(e.message);
          throw e;
        }
      },
      press: (name) => this.press(name),
      files: (filters) => this.files(filters),
      folder: () => this.state?.folder ?? '',
      linkTargets: () => (this.state?.nodes ?? []).filter((n) => n.id !== this.panelNode).map((n) => [n.id, `${n.name} (${n.class})`]),
    });
    this.progress = new ProgressBox(async () => {
      await this.run(async () => {
        await api.abort();
      });
    });
    document.body.append(
      this.toolbar.root,
      el('aside', { class: 'left' }, this.network.root),
      panelRoot,
      el('main', { class: 'view' }, canvas, this.message, this.progress.root),
      this.log.root,
    );
  }

  async start() {
    this.listen();
    const state = await api.state();
    this.takeState(state);
    await this.loadPanel();
  }

  private listen() {
    const events = new EventSource('/api/events');
    const data = (e: Event) => JSON.parse((e as MessageEvent).data);
    events.addEventListener('state', (e) => this.takeState(data(e)));
    events.addEventListener('progress', (e) => this.progress.show(data(e)));
    events.addEventListener('log', (e) => {
      const d = data(e);
      this.log.add(d.line, d.kind ?? 'output');
    });
    events.addEventListener('finished', (e) => {
      const d = data(e);
      this.progress.finish();
      if (d.result === 'failed') this.say(`The erosion failed: ${d.error ?? 'no reason given'}`);
      else if (d.result === 'aborted') this.say('The erosion was aborted.');
      // The run's end raises the view revision: the state brings the view.
      this.run(async () => this.takeState(await api.state()));
      this.loadPanel();
    });
    events.onerror = () => this.say('The connection to the studio was lost; retrying…');
    events.onopen = () => this.say('');
  }

  private takeState(state: State) {
    const before = this.state;
    this.state = state;
    this.toolbar.show(state);
    this.network.show(state);
    this.panelRoot.classList.toggle('locked', state.running);
    if (state.running) {
      this.progress.start();
      if (state.progress) this.progress.show(state.progress);
    } else if (before?.running) {
      this.progress.finish();
    }
    if (state.viewRevision !== this.viewWanted) {
      this.viewWanted = state.viewRevision;
      this.refreshView(false);
    }
    // Another tab's edit, a selection, an open: the panel follows.
    if (before && (state.selected !== this.panelNode || JSON.stringify(stripProgress(before)) !== JSON.stringify(stripProgress(state))))
      this.schedulePanel();
  }

  private panelTimer = 0;
  private schedulePanel() {
    clearTimeout(this.panelTimer);
    this.panelTimer = window.setTimeout(() => this.loadPanel(), 30);
  }

  private async loadPanel() {
    if (!this.state) return;
    try {
      this.showPanel(await api.panel(this.state.selected));
    } catch (e) {
      this.say(String((e as Error).message));
    }
  }

  private showPanel(panel: Panel) {
    this.panelNode = panel.node;
    this.panel.show(panel);
    const vantrel = this.state?.nodes.find((n) => n.role === 'vantrel');
    if (panel.node === vantrel?.id)
      this.network.setLinked(panel.items.flatMap((i) => (i.type === 'param' && i.kind === 'link' && i.value ? [String(i.value)] : [])));
  }

  private takePanel(answer: Partial<PanelAnswer>) {
    if (answer.state) this.takeState(answer.state);
    if (answer.panel) this.showPanel(answer.panel);
  }

  /** Fetches the view when its revision changed (or always, when forced). */
  private async refreshView(force: boolean) {
    this.viewForced ||= force;
    if (this.viewLoading) return;
    this.viewLoading = true;
    try {
      while (this.viewShown !== this.viewWanted || this.viewForced) {
        this.viewForced = false;
        const revision = this.viewWanted;
        try {
          const t0 = performance.now();
          const data = await api.view(this.detail);
          const t1 = performance.now();
          this.view.show(parseViewGrid(data));
          this.viewTimes.push({ start: t0, fetch: t1 - t0, build: performance.now() - t1, bytes: data.byteLength });
          this.viewShown = revision;
          document.body.dataset.viewRevision = String(revision);
        } catch (e) {
          if (e instanceof ApiError && e.status === 409) {
            this.viewShown = revision; // nothing computed yet; the next revision brings it
          } else {
            this.say(`The view could not be loaded: ${(e as Error).message}`);
            this.viewShown = revision;
          }
        }
      }
    } finally {
      this.viewLoading = false;
    }
  }

  private async press(name: string) {
    await this.run(async () => {
      const answer = await api.press(this.panelNode, name);
      this.takePanel(answer);
      if (name === 'erode') this.progress.start();
      if (name === 'download' || answer.open !== undefined) {
        const address = safeWebAddress(answer.open);
        if (address) window.open(address, '_blank', 'noopener');
        else if (answer.open) this.say(`The download page "${answer.open}" is not an http or https address; it was not opened.`);
        else this.say('The studio has no download page to open (--download-page).');
      }
    });
  }

  private async files(filters: FileFilter[]): Promise<string[]> {
    const lists = await Promise.all(FILE_KINDS.map((k) => api.files(k).then((a) => a.files, () => [] as string[])));
    return [...new Set(lists.flat())].filter((f) => matchesFilters(f, filters)).sort();
  }

  private async newProject() {
    const heightmaps = (await api.files('heightmap').catch(() => ({ files: [] }))).files;
    const values = await form('New project', [{
      label: 'Input terrain',
      choices: [['demo', 'Demo terrain'], ...heightmaps.map((f): [string, string] => [f, f])],
    }], 'Create');
    if (!values) return;
    if (this.state?.project.dirty && (await ask('New project', 'Discard the unsaved changes?', ['Discard', 'Cancel'])) !== 'Discard')
      return;
    await this.run(async () => this.takePanel(await api.newProject(values[0])));
  }

  private async openProject() {
    const projects = (await api.files('project').catch(() => ({ files: [] }))).files;
    if (!projects.length) return this.say('The folder holds no project (*.json).');
    const values = await form('Open project', [{ label: 'Project', choices: projects.map((f): [string, string] => [f, f]) }], 'Open');
    if (!values) return;
    if (this.state?.project.dirty && (await ask('Open project', 'Discard the unsaved changes?', ['Discard', 'Cancel'])) !== 'Discard')
      return;
    await this.run(async () => this.takePanel(await api.open(values[0])));
  }

  private async save(as: boolean) {
    let path = this.state?.project.path ?? undefined;
    if (as || !path) {
      const projects = (await api.files('project').catch(() => ({ files: [] }))).files;
      const values = await form('Save project as', [{ label: 'File in the folder', value: path ?? 'project.json', options: projects }], 'Save');
      if (!values || !values[0]) return;
      path = values[0].endsWith('.json') ? values[0] : `${values[0]}.json`;
    }
    await this.run(async () => {
      try {
        this.takePanel(await api.save(path));
      } catch (e) {
        if (!(e instanceof ApiError && e.status === 409)) throw e;
        if ((await ask('Save project', `${path} exists. Replace it?`, ['Replace', 'Cancel'])) !== 'Replace') return;
        this.takePanel(await api.save(path, true));
      }
      this.say(`Saved ${path}.`);
    });
  }

  private async addMask() {
    const masks = (await api.files('mask').catch(() => ({ files: [] }))).files;
    if (!masks.length) return this.say('The folder holds no mask image.');
    const values = await form('Mask image', [{ label: 'Image', choices: masks.map((f): [string, string] => [f, f]) }], 'Add');
    if (values) await this.run(async () => this.takePanel(await api.mask(values[0])));
  }

  private async renderStill() {
    const renders = new Set((await api.files('render').catch(() => ({ files: [] }))).files);
    let n = 1;
    while (renders.has(`render-${n}.png`)) ++n;
    const canvas = this.view.renderer.domElement;
    const values = await form('Render still', [
      { label: 'Width', value: String(Math.max(64, canvas.clientWidth)) },
      { label: 'Height', value: String(Math.max(64, canvas.clientHeight)) },
      { label: 'File in the folder', value: `render-${n}.png` },
    ], 'Render');
    if (!values) return;
    const [width, height, file] = values;
    const sun = this.sunAngles();
    await this.run(async () => {
      this.say(`Rendering ${file}…`);
      const body = { width: Number(width), height: Number(height), camera: this.view.shot(), sun, file, overwrite: false };
      let answer;
      try {
        answer = await api.render(body);
      } catch (e) {
        if (!(e instanceof ApiError && e.status === 409 && renders.has(file))) throw e;
        if ((await ask('Render still', `${file} exists. Replace it?`, ['Replace', 'Cancel'])) !== 'Replace') return this.say('');
        answer = await api.render({ ...body, overwrite: true });
      }
      this.say('');
      this.showRender(answer.file, answer.url);
    });
  }

  private sunAngles() {
    const [az, elev] = [...document.querySelectorAll<HTMLInputElement>('.sun input')].map((i) => Number(i.value));
    return { azimuth: az, elevation: elev };
  }

  private showRender(file: string, url: string) {
    const captionId = 'render-caption';
    const dialog = el('dialog', { class: 'question render-result', 'aria-labelledby': captionId },
      el('div', { class: 'dialog-caption', id: captionId, text: 'Render still' }),
      el('img', { src: `${url}?t=${Date.now()}`, alt: `The rendered still ${file}` }),
      el('p', { text: `Saved in the folder as ${file}` }));
    const close = el('button', { class: 'push', text: 'Close' });
    close.addEventListener('click', () => dialog.close());
    dialog.append(el('div', { class: 'dialog-actions' }, close));
    dialog.addEventListener('close', () => dialog.remove());
    document.body.append(dialog);
    dialog.showModal();
  }

  /** Runs a request; a refusal is said, not thrown. */
  private async run(action: () => Promise<void>) {
    try {
      await action();
    } catch (e) {
      this.say(e instanceof Error ? e.message : String(e));
    }
  }

  private sayTimer = 0;
  private say(text: string) {
    this.message.textContent = text;
    this.message.hidden = !text;
    clearTimeout(this.sayTimer);
    if (text) this.sayTimer = window.setTimeout(() => (this.message.hidden = true), 8000);
  }

  /** For the benchmark and the tests: when the first terrain frame was drawn. */
  firstTerrainFrame(): number | null {
    return this.view.firstTerrainFrame;
  }

  /** For the tests: the view's own projection of world points. */
  get terrainView(): TerrainView {
    return this.view;
  }
}

/** The view's detail: 512, or ?detail=N of the page's address. */
function initialDetail(): number {
  const d = Number(new URLSearchParams(location.search).get('detail'));
  return Number.isInteger(d) && d >= 16 && d <= 2048 ? d : 512;
}

function stripProgress(s: State) {
  const { progress: _progress, ...rest } = s;
  return rest;
}

const studio = new Studio();
(window as any).vantrelStudio = studio;
studio.start().catch((e) => {
  document.body.append(el('p', { class: 'fatal', text: `The studio could not start: ${(e as Error).message}` }));
});
