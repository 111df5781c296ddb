// About: the version, how the app keeps running in the background, the
// terms and privacy with the accepted terms, the credits, the licence
// notices and the free-software list, loaded only when About opens.

import type { Screen } from '../../context';
import { el, mount } from '../../ui/dom';
import { card } from '../../ui/pieces';
import {
  CREDITS,
  ISC_NOTICES,
  ISC_TEXT,
  MIT_NOTICES,
  MIT_TEXT,
  backgroundText,
  type Notice,
} from './about-texts';
import { PRIVACY_LABEL, TERMS_LABEL, siteLink } from './legal-texts';
import { loadLicenceList, type LicenceList } from './licences-list';
import { acceptedLine, type TermsRecord } from './terms';

export type AboutDeps = { loadList?: () => Promise<LicenceList | undefined> };

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function termsRecord(value: unknown): TermsRecord | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const r = value as Record<string, unknown>;
  return typeof r.version === 'string' && typeof r.accepted_ms === 'number'
    ? { version: r.version, accepted_ms: r.accepted_ms }
    : undefined;
}

function titleLine(info: Record<string, unknown>): string {
  const version = typeof info.engine_version === 'string' && info.engine_version !== '' ? info.engine_version : '';
  if (!version) return 'Quorrel';
  const build = info.build_number;
  return typeof build === 'number' || (typeof build === 'string' && build !== '')
    ? `Quorrel ${version} (build ${build})`
    : `Quorrel ${version}`;
}

function licenceCard(title: string, notices: readonly Notice[], text: string): HTMLElement {
  return card(
    'licence',
    el('h3', null, title),
    notices.map((n) => el('p', { class: 'notice' }, `${n.name}: ${n.rights}`)),
    el('p', { class: 'licence-text' }, text),
  );
}

// The blocks of the list are built the first time the fold-out opens.
function freeSoftware(list: LicenceList): HTMLElement {
  const fold = el('details', null, el('summary', null, 'Show the list and the licence texts'));
  let built = false;
  fold.addEventListener('toggle', () => {
    if (built || !fold.open) return;
    built = true;
    fold.append(
      ...list.blocks.map((b) => el('div', { class: 'licence-block' }, el('strong', null, b.title), el('pre', null, b.body))),
    );
  });
  return el(
    'section',
    { class: 'group' },
    el('h2', { class: 'pc-h2' }, 'Free software inside this app'),
    card('free-software', el('p', { class: 'keep-lines' }, list.introduction), fold),
  );
}

export function aboutScreen(deps: AboutDeps = {}): Screen {
  return (host, ctx) => {
    const own = el('div', { class: 'about' });
    host.replaceChildren(own);
    let left = false;
    const engine = ctx.client.engine().then(
      (info: unknown) => (typeof info === 'object' && info !== null ? (info as Record<string, unknown>) : {}),
      () => ({}) as Record<string, unknown>,
    );
    const list = (deps.loadList ?? loadLicenceList)().catch(() => undefined);
    void Promise.all([engine, list]).then(([info, licences]) => {
      if (left) return;
      const record = termsRecord(info.terms);
      const accepted = acceptedLine(record);
      mount(
        own,
        el('h1', { class: 'pc-h1' }, 'About'),
        el('p', { class: 'pc-sub' }, titleLine(info)),
        el(
          'section',
          { class: 'group' },
          el('h2', { class: 'pc-h2' }, 'Running in the background'),
          el('p', null, backgroundText(info.platform)),
        ),
        el(
          'section',
          { class: 'group' },
          el('h2', { class: 'pc-h2' }, 'Terms and privacy'),
          el('p', null, siteLink(capital(TERMS_LABEL), 'terms'), ' (opens in your browser)'),
          accepted ? el('p', { class: 'muted small' }, accepted) : null,
          el('p', null, siteLink(capital(PRIVACY_LABEL), 'privacy'), ' (opens in your browser)'),
        ),
        el(
          'section',
          { class: 'group' },
          el('h2', { class: 'pc-h2' }, 'Credits'),
          card(
            'credits',
            CREDITS.map((c) => el('p', null, el('strong', null, c.title), el('br'), c.text)),
          ),
        ),
        el(
          'section',
          { class: 'group' },
          el('h2', { class: 'pc-h2' }, 'Licences'),
          licenceCard('ISC licence', ISC_NOTICES, ISC_TEXT),
          licenceCard('MIT licence', MIT_NOTICES, MIT_TEXT),
        ),
        licences ? freeSoftware(licences) : null,
      );
    });
    return () => {
      left = true;
    };
  };
}
