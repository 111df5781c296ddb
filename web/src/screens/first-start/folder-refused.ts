// The one sentence for a disk that cannot hold a large phone video, shared
// by every screen where a folder for the family's photos is chosen.

export const FOLDER_REFUSED_TEXT = 'This disk cannot hold a phone video over 4 GB. Choose another disk or folder.';
