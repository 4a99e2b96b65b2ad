// The progress of an erosion, as the node's progress window shows it: the
// running node's name as the title, "Sampling progress: N%" or "Eroding
// progress: N%", a bar of 0 to 1000 per mille, and an Abort button that asks
// "Abort the erosion process?" before it aborts. The box also gives the
// elapsed and remaining time of the phase.
import type { Progress } from './api';
import { clockText, el } from './dom';

export class ProgressBox {
  readonly root: HTMLElement;
  private title = el('div', { class: 'progress-title', id: 'progress-title', text: 'Erosion progress' });
  private status = el('div', { class: 'progress-status', role: 'status' });
  private bar = el('progress', { max: 1000, value: 0, 'aria-label': 'Erosion progress' });
  private times = el('div', { class: 'progress-times' });
  private abortButton = el('button', { class: 'push', text: 'Abort' });
  private question: HTMLDialogElement;

  constructor(private onAbort: () => Promise<void>) {
    this.root = el('section', { class: 'progress-box', role: 'region', 'aria-labelledby': 'progress-title', hidden: true },
      this.title, this.status, this.bar, this.times, el('div', { class: 'progress-actions' }, this.abortButton));
    const yes = el('button', { class: 'push', text: 'Yes' });
    const no = el('button', { class: 'push', text: 'No' });
    this.question = el('dialog', { class: 'question', 'aria-labelledby': 'abort-caption' },
      el('div', { class: 'dialog-caption', id: 'abort-caption', text: 'Abort' }),
      el('p', { text: 'Abort the erosion process?' }),
      el('div', { class: 'dialog-actions' }, yes, no));
    this.root.append(this.question);
    this.abortButton.addEventListener('click', () => this.question.showModal());
    no.addEventListener('click', () => this.question.close());
    yes.addEventListener('click', async () => {
      this.question.close();
      this.abortButton.disabled = true;
      await this.onAbort();
    });
  }

  /** A run has started (or a page opened during one). */
  start() {
    this.root.hidden = false;
    this.abortButton.disabled = false;
  }

  show(p: Progress) {
    this.start();
    const percent = Math.floor(Math.min(1000, Math.max(0, p.permille)) / 10);
    this.title.textContent = p.title || 'Erosion progress';
    this.status.textContent = `${p.phase === 'sampling' ? 'Sampling' : 'Eroding'} progress: ${percent}%`;
    this.bar.value = Math.min(1000, Math.max(0, p.permille));
    this.times.textContent = `Elapsed ${clockText(p.elapsed)} · remaining ${p.remaining === null ? 'estimating…' : clockText(p.remaining)}`;
  }

  /** The run has ended: the box closes, and an open question with it. */
  finish() {
    if (this.question.open) this.question.close();
    this.root.hidden = true;
  }
}

/** The host's message log: the lines as they come, the newest at the end. */
export class LogView {
  readonly root = el('div', { class: 'log', role: 'log', 'aria-label': 'Log' });

  add(line: string, kind: string) {
    const atEnd = this.root.scrollTop + this.root.clientHeight >= this.root.scrollHeight - 4;
    this.root.append(el('div', { class: `log-line ${kind}`, text: line }));
    while (this.root.childElementCount > 500) this.root.firstElementChild?.remove();
    if (atEnd) this.root.scrollTop = this.root.scrollHeight;
  }
}
