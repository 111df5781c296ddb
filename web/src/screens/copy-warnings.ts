// Warnings shown where a secret leaves the screen.

export const PRINT_WARNING =
  'A printout goes through the print queue of this computer. Use a printer you trust, and take the page from it at once.';
