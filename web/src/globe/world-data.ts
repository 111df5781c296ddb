// The committed world grid, taken into the page when it is built.

import data from 'qor-world';
import { decodeWorld, type World, type WorldData } from './world';

let decoded: World | undefined;

export function world(): World {
  decoded ??= decodeWorld(data as WorldData);
  return decoded;
}
