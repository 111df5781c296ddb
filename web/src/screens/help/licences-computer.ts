// The list of free software as the build made it: a file of the page of its
// own (about a megabyte), imported only when About opens.
import text from 'qor-licences?raw';

export default text;
