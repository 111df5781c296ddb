// The legal words, and the links to the service's site pages, in one place.

import { el } from '../../ui/dom';
import { dialogHeading, openModal } from '../../ui/modal';
import { openSitePage, type SitePage } from '../../native';
import { button } from '../../ui/pieces';
import { copyLinkButton } from '../devices/pairing-parts';

export const SITE_BASE = 'https://quorrel.app';

export const TERMS_LABEL = 'terms of use';
export const PRIVACY_LABEL = 'privacy policy';
export const CREATE_FAMILY_BUTTON = 'Create the family';
export const JOIN_BUTTON = 'Join';
export const CONTINUE_FAMILY_BUTTON = 'Continue this family';

export const NO_COPY_OF_KEY = 'We do not have a copy and cannot recover your family. Nobody can.';
export const PHOTOS_STAY_HOME =
  "Your photos stay on your family's own devices. We do not receive them. Quorrel has no account, no ads and no tracking.";

export function sitePageAddress(page: SitePage): string {
  return `${SITE_BASE}/${page}`;
}

// The shell opens the page in the system's browser; only when it cannot
// does the web view open it in a window of its own.
export function siteLink(label: string, page: SitePage): HTMLAnchorElement {
  const address = sitePageAddress(page);
  return el(
    'a',
    {
      class: 'site-link',
      href: address,
      target: '_blank',
      rel: 'noopener noreferrer',
      onclick: (e: MouseEvent) => {
        e.preventDefault();
        void openSitePage(page).then((opened) => {
          if (opened) return;
          // Without "noopener" the answer says whether a window was made;
          // the app's own window makes none, and then the person is told.
          const made = window.open(address, '_blank');
          if (made) made.opener = null;
          else showSiteAddress(address);
        });
      },
    },
    label,
  );
}

export const SITE_NOT_OPENED_TITLE = 'The page did not open';
export const SITE_NOT_OPENED_TEXT = 'Quorrel could not open your browser. To read the page, copy its address into your browser.';

// A site page that neither the system browser nor the web view opened: its
// address, to copy by hand.
export function showSiteAddress(address: string): void {
  const modal = openModal({ escapeCloses: () => true });
  const box = el('input', { class: 'link-box', type: 'text', readonly: true, value: address, 'aria-label': 'The address of the page' });
  const result = el('p', { class: 'muted small', role: 'status' });
  modal.show(
    dialogHeading(SITE_NOT_OPENED_TITLE),
    el('p', null, SITE_NOT_OPENED_TEXT),
    box,
    result,
    el('div', { class: 'row' }, copyLinkButton('Copy the address', box, address, result), button('Close', { kind: 'quiet', onclick: () => modal.close() })),
  );
  box.focus();
  box.select();
}

// The line above a button that makes, joins or continues a family.
export function buttonNotice(buttonName: string, id?: string): HTMLParagraphElement {
  return el(
    'p',
    { class: 'terms-notice', id },
    `By clicking ${buttonName} you accept the `,
    siteLink(TERMS_LABEL, 'terms'),
    ' and have read the ',
    siteLink(PRIVACY_LABEL, 'privacy'),
    '.',
  );
}

export function firstStartNotice(): HTMLDivElement {
  return el(
    'div',
    { class: 'first-start-notice' },
    buttonNotice(CREATE_FAMILY_BUTTON),
    el('p', { class: 'muted' }, PHOTOS_STAY_HOME),
  );
}

export const PHONE_PHOTOS_SEEN_BY =
  "Everything this phone backs up goes to this computer and can be seen by the people who use your family's phones and computers. Trip albums mix the photos of every family phone. If the phone leaves the family later, photos already copied stay on this computer.";
