// The group "Viewer computers" of the Photo home's Devices screen: which
// Viewers look at the photos and when each was last heard from.

import type { AppContext } from '../../context';
import { el, mount } from '../../ui/dom';
import { reloadOn } from '../../reload-on';
import { card, icon, tag } from '../../ui/pieces';
import { viewerCards, viewerCardView } from '../home/drives-computers-model';
import { list, record } from './drives-model';

const VIEWER_EVENTS = ['viewer.contact', 'device.changed', 'record.changed'];

export function renderViewerCards(host: HTMLElement, ctx: AppContext): () => void {
  let stopped = false;
  let reads = 0;

  const draw = (items: readonly unknown[]) => {
    const now = ctx.clock.now();
    const views = viewerCards(items).map((v) => viewerCardView(v, now));
    // Without a card the group is not there at all.
    if (views.length === 0) {
      host.replaceChildren();
      return;
    }
    mount(
      host,
      el(
        'section',
        { class: 'viewer-cards' },
        el('h2', { class: 'pc-h2' }, 'Viewer computers'),
        views.map((v) =>
          card(
            'viewer-card',
            el(
              'div',
              { class: 'title-row' },
              icon('computer'),
              el('div', null, el('h3', null, v.title), el('div', { class: 'muted' }, v.sub)),
              tag(v.tag.kind, v.tag.icon, v.tag.text),
            ),
            el('p', null, el('strong', null, v.headline)),
            v.detail ? el('p', { class: 'muted' }, v.detail) : null,
            v.advice ? el('p', null, v.advice) : null,
          ),
        ),
      ),
    );
  };

  const load = async () => {
    reads += 1;
    const mine = reads;
    try {
      const answer = await ctx.client.viewers();
      if (stopped || mine !== reads) return;
      draw(list(record(answer).items));
    } catch {
      // The cards on screen stay; the next event tries again.
    }
  };

  const stopEvents = reloadOn(ctx, VIEWER_EVENTS, load);
  void load();
  return () => {
    stopped = true;
    stopEvents();
  };
}
