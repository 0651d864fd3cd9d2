// The small game catalogue behind the search and the detection from game hints.

export const GAMES = [
  { id: 'game-cs2', name: 'Counter-Strike 2', steamAppId: 730, exeNames: ['cs2', 'cs2.exe'], releaseYear: 2023 },
  { id: 'game-dota2', name: 'Dota 2', steamAppId: 570, exeNames: ['dota2', 'dota2.exe'], releaseYear: 2013 },
  { id: 'game-rocket-league', name: 'Rocket League', steamAppId: 252950, exeNames: ['RocketLeague.exe'], releaseYear: 2015 },
  { id: 'game-valorant', name: 'Valorant', exeNames: ['VALORANT-Win64-Shipping.exe'], releaseYear: 2020 },
  { id: 'game-lol', name: 'League of Legends', exeNames: ['League of Legends.exe'], releaseYear: 2009 },
  { id: 'game-apex', name: 'Apex Legends', steamAppId: 1172470, exeNames: ['r5apex.exe'], releaseYear: 2019 },
  { id: 'game-r6', name: "Tom Clancy's Rainbow Six Siege", steamAppId: 359550, exeNames: ['RainbowSix.exe'], releaseYear: 2015 },
  { id: 'game-overwatch2', name: 'Overwatch 2', steamAppId: 2357570, exeNames: ['Overwatch.exe'], releaseYear: 2022 },
  { id: 'game-tf2', name: 'Team Fortress 2', steamAppId: 440, exeNames: ['tf_linux64', 'tf_win64.exe'], releaseYear: 2007 },
  { id: 'game-supertuxkart', name: 'SuperTuxKart', exeNames: ['supertuxkart'], releaseYear: 2007 },
  { id: 'game-xonotic', name: 'Xonotic', exeNames: ['xonotic', 'xonotic-sdl', 'xonotic-glx'], releaseYear: 2011 },
  { id: 'game-0ad', name: '0 A.D.', exeNames: ['pyrogenesis', '0ad'], releaseYear: null },
];

const byId = new Map(GAMES.map((game) => [game.id, game]));

export function gameById(id) {
  return byId.get(id) ?? null;
}

// Case- and accent-insensitive form used by search and detection.
export function normalise(text) {
  return text.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase().trim();
}

export function gameSummary(game) {
  return { id: game.id, name: game.name, coverUrl: null, releaseYear: game.releaseYear };
}

export function gameRef(game) {
  return { id: game.id, name: game.name };
}

// Names that start with the query come first, then names that merely contain it, each in catalogue order.
export function searchGames(query, limit) {
  const needle = normalise(query);
  if (needle === '') return [];
  const starts = [];
  const contains = [];
  for (const game of GAMES) {
    const name = normalise(game.name);
    if (name.startsWith(needle)) starts.push(game);
    else if (name.includes(needle)) contains.push(game);
  }
  return [...starts, ...contains].slice(0, limit);
}

function baseName(path) {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

// A hint names a game by its Steam app id, else by its executable, else by an application name or
// window title equal to the game's name.
export function detectGame(hint) {
  if (!hint) return null;
  if (Number.isInteger(hint.steamAppId)) {
    const game = GAMES.find((g) => g.steamAppId === hint.steamAppId);
    if (game) return game;
  }
  if (typeof hint.exeName === 'string' && hint.exeName.trim() !== '') {
    const exe = normalise(baseName(hint.exeName));
    const game = GAMES.find((g) => g.exeNames.some((name) => normalise(name) === exe));
    if (game) return game;
  }
  for (const text of [hint.appName, hint.windowTitle]) {
    if (typeof text !== 'string') continue;
    const wanted = normalise(text);
    const game = GAMES.find((g) => normalise(g.name) === wanted);
    if (game) return game;
  }
  return null;
}
