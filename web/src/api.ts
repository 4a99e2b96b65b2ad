// The studio's HTTP API as the page uses it (docs/studio-api.md): typed
// answers, one place that turns refusals into errors with the server's reason.

export type Kind = 'bool' | 'int' | 'double' | 'string' | 'file-read' | 'file-write' | 'link' | 'vec2';

export interface MenuItem { value: number; text: string }
export interface SliderHint { min?: number; max?: number; focusPower?: number }
export interface FileFilter { label: string; patterns: string[] }

export interface ParamItem {
  type: 'param';
  tab: number;
  name: string;
  label: string;
  kind: Kind;
  value: number | boolean | string | [number, number];
  text: string;
  enabled: boolean;
  saved?: boolean;
  menu?: MenuItem[];
  slider?: SliderHint;
  filters?: FileFilter[];
}
export interface LabelItem { type: 'heading' | 'note'; tab: number; text: string; style: number }
export interface ButtonItem { type: 'button'; tab: number; name: string; label: string; enabled: boolean }
export interface LayoutItem { type: 'layout'; tab: number; code: number; value?: number }
export type PanelItem = ParamItem | LabelItem | ButtonItem | LayoutItem;

export interface Panel {
  node: string;
  class: string;
  tabs: { id: string; label: string }[];
  items: PanelItem[];
}

export interface Progress {
  title: string;
  phase: 'sampling' | 'eroding';
  permille: number;
  elapsed: number;
  remaining: number | null;
}

export interface NetworkNode { id: string; name: string; class: string; type: string; role: string }

export interface State {
  version: string;
  folder: string;
  project: { path: string | null; dirty: boolean };
  running: boolean;
  progress: Progress | null;
  nodes: NetworkNode[];
  selected: string;
  viewRevision: number;
  update: { available: boolean; version: string; downloadPage: string };
}

export interface PanelAnswer { panel: Panel; state: State }

/** A refusal of the server: its status and its short reason. */
export class ApiError extends Error {
  constructor(readonly status: number, message: string, readonly param?: string) {
    super(message);
  }
}

async function answer<T>(response: Response): Promise<T> {
  const text = await response.text();
  let body: any = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    // not JSON: keep the text as the reason
  }
  if (!response.ok)
    throw new ApiError(response.status, body?.error ?? (text || response.statusText), body?.name);
  return body as T;
}

export async function getJson<T>(path: string): Promise<T> {
  return answer<T>(await fetch(path, { credentials: 'same-origin' }));
}

export async function postJson<T>(path: string, body: unknown = {}): Promise<T> {
  return answer<T>(
    await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }),
  );
}

const node = (id: string) => `/api/nodes/${encodeURIComponent(id)}`;

export const api = {
  state: () => getJson<State>('/api/state'),
  panel: (id: string) => getJson<Panel>(`${node(id)}/panel`),
  edit: (id: string, name: string, value: string) =>
    postJson<PanelAnswer>(`${node(id)}/params`, { name, value }),
  press: (id: string, name: string) =>
    postJson<Partial<PanelAnswer> & { open?: string }>(`${node(id)}/buttons/${encodeURIComponent(name)}`),
  abort: () => postJson<{ state: State }>('/api/abort'),
  select: (id: string) => postJson<PanelAnswer>('/api/select', { node: id }),
  files: (kind: string) => getJson<{ files: string[] }>(`/api/files?kind=${encodeURIComponent(kind)}`),
  newProject: (input: string) => postJson<PanelAnswer>('/api/project/new', { input }),
  open: (path: string) => postJson<PanelAnswer>('/api/project/open', { path }),
  save: (path?: string, overwrite = false) =>
    postJson<PanelAnswer>('/api/project/save', path === undefined ? {} : { path, overwrite }),
  mask: (file: string | null) => postJson<PanelAnswer>('/api/network/mask', { file }),
  render: (body: unknown) => postJson<{ file: string; url: string }>('/api/render', body),
  view: async (detail: number): Promise<ArrayBuffer> => {
    const response = await fetch(`/api/view?detail=${detail}`, { credentials: 'same-origin' });
    if (!response.ok) await answer(response);
    return response.arrayBuffer();
  },
};

/** The address of a download page, when it is one a browser may open. */
export function safeWebAddress(text: string | undefined): string | null {
  if (!text) return null;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}
